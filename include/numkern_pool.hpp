// numkern_pool.hpp: the host's threads. Started on the first call that asks
// for more than one worker, never before, shared by every caller of the
// process, and started afresh in a child process after fork(). The library
// itself starts no threads and keeps no state.
#ifndef NUMKERN_POOL_HPP
#define NUMKERN_POOL_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace numkern::detail {

// A pool of threads that runs the pieces of one call at a time per caller,
// several callers at once. The calling thread works on its own call too,
// so a call made from inside a piece cannot wait for itself.
class thread_pool {
public:
    // The process's pool. After fork() the child gets a new one: the
    // parent's threads do not exist there, and its locks may be held.
    static thread_pool &shared() {
        static std::atomic<thread_pool *> current{nullptr};
        static std::mutex replace;
        thread_pool *pool = current.load(std::memory_order_acquire);
        if (pool != nullptr && pool->pid_ == this_process()) return *pool;
        std::lock_guard<std::mutex> lock(replace);
        pool = current.load(std::memory_order_acquire);
        if (pool == nullptr || pool->pid_ != this_process()) {
            // Never deleted: a pool from before a fork cannot be torn down
            // safely, and threads must not be joined during static
            // destruction.
            pool = new thread_pool();
            current.store(pool, std::memory_order_release);
        }
        return *pool;
    }

    // Calls piece(i) for every i in [0, pieces), on up to `threads` threads.
    // Rethrows the first exception a piece threw, after every piece ended.
    void run(std::size_t pieces, int threads, const std::function<void(std::size_t)> &piece) {
        if (threads <= 1 || pieces <= 1) {
            for (std::size_t i = 0; i < pieces; ++i) piece(i);
            return;
        }
        const auto helpers = static_cast<std::size_t>(threads - 1);
        job j(piece, pieces, std::min(helpers, pieces - 1));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (threads_ < helpers && threads_ < max_threads) {
                std::thread(&thread_pool::serve, this).detach();
                ++threads_;
            }
            queue_.push_back(&j);
            queued_.store(queue_.size(), std::memory_order_release);
        }
        wake_.notify_all();
        j.work();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Not every helper may have taken its place: withdraw the job.
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (*it == &j) {
                    queue_.erase(it);
                    queued_.store(queue_.size(), std::memory_order_release);
                    break;
                }
            }
        }
        j.wait();
        if (j.error) std::rethrow_exception(j.error);
    }

    thread_pool(const thread_pool &) = delete;
    thread_pool &operator=(const thread_pool &) = delete;

private:
    static constexpr std::size_t max_threads = 1024;

    struct job {
        job(const std::function<void(std::size_t)> &f, std::size_t n, std::size_t seats)
            : piece(f), pieces(n), seats_left(seats) {}

        // Takes pieces until none is left.
        void work() {
            for (;;) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= pieces) break;
                try {
                    piece(i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(m);
                    if (!error) error = std::current_exception();
                }
                if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
                    std::lock_guard<std::mutex> lock(m);
                    finished.notify_all();
                }
            }
        }

        void wait() {
            // The helpers usually finish within microseconds of the caller:
            // look for that before going to sleep.
            spin_until([&] {
                return done.load(std::memory_order_acquire) == pieces &&
                       inside.load(std::memory_order_acquire) == 0;
            });
            std::unique_lock<std::mutex> lock(m);
            finished.wait(lock, [&] { return done.load(std::memory_order_acquire) == pieces; });
            // Helpers still inside work() only find no piece left; wait for
            // them to leave before the job (on the caller's stack) dies.
            finished.wait(lock, [&] { return inside == 0; });
        }

        const std::function<void(std::size_t)> &piece;
        const std::size_t pieces;
        std::size_t seats_left;  // guarded by the pool's mutex
        std::atomic<std::size_t> inside{0};  // helpers in work(); changed under m
        std::atomic<std::size_t> next{0}, done{0};
        std::exception_ptr error;
        std::mutex m;
        std::condition_variable finished;
    };

    thread_pool() : pid_(this_process()) {}

    static long this_process() {
#if defined(__unix__) || defined(__APPLE__)
        return static_cast<long>(::getpid());
#else
        return 0;
#endif
    }

    // Waking a sleeping thread takes tens to hundreds of microseconds (more
    // on a virtual machine), as long as a small call itself: a helper that
    // finished a job first watches for the next one for 200 microseconds, as a
    // time-stepped host makes one call after another, and only then sleeps.
    void serve() {
        for (;;) {
            job *j = nullptr;
            if (spin_until([&] { return queued_.load(std::memory_order_acquire) != 0; })) {
                // Awake: take a seat if no one else holds the queue, else
                // keep watching (blocking here would put this thread to
                // sleep, and waking it is what the watching avoids).
                std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
                if (!lock.owns_lock() || queue_.empty()) continue;
                j = take_seat();
            } else {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                j = take_seat();
            }
            j->work();
            std::lock_guard<std::mutex> inner(j->m);
            --j->inside;
            j->finished.notify_all();
        }
    }

    // The front job, with the pool's mutex held; counts this thread in it.
    job *take_seat() {
        job *j = queue_.front();
        if (--j->seats_left == 0) pop_front();
        std::lock_guard<std::mutex> inner(j->m);
        ++j->inside;
        return j;
    }

    void pop_front() {
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
    }

    // Spins until done() or about 200 microseconds have passed; says which.
    template <class Done>
    static bool spin_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        for (unsigned i = 1;; ++i) {
            if (done()) return true;
            if (i % 64 == 0) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::yield();
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    }

    const long pid_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<job *> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for spinning helpers
    std::size_t threads_ = 0;
};

// Runs piece(i) for i in [0, pieces): here when one thread is enough, else
// on the shared pool (started on this first use).
template <class F>
void run_pieces(std::size_t pieces, int threads, F &&piece) {
    if (pieces <= 1 || threads <= 1) {
        for (std::size_t i = 0; i < pieces; ++i) piece(i);
        return;
    }
    thread_pool::shared().run(pieces, threads, std::function<void(std::size_t)>(std::ref(piece)));
}

// Pieces for a call of `items` items on up to `threads` threads, none
// smaller than `at_least` items: one when a split would give less.
inline std::size_t piece_count(int threads, std::size_t items, std::size_t at_least) {
    if (threads <= 1 || items < 2 * at_least) return 1;
    return std::min<std::size_t>(static_cast<std::size_t>(threads), items / at_least);
}

// Piece i's items are [piece_start(i), piece_start(i + 1)): sizes differ by
// one at most, the longer pieces first.
inline std::size_t piece_start(std::size_t i, std::size_t pieces, std::size_t items) {
    return items / pieces * i + std::min(i, items % pieces);
}

}  // namespace numkern::detail

#endif  // NUMKERN_POOL_HPP
