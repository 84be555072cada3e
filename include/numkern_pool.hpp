// numkern_pool.hpp: the host's threads. Started on the first call that asks
// for more than one worker, shared by every caller, never more helpers than
// the CPUs the process may use, replaced after fork(). The library itself
// starts no threads and keeps no state.
#ifndef NUMKERN_POOL_HPP
#define NUMKERN_POOL_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "numkern_cpus.hpp"

namespace numkern::detail {

// A pool of helper threads, each with a slot of its own. A call of k pieces
// claims at most k - 1 idle helpers, offers each its job and a piece through
// its slot, and works on the call itself: a call that finds no idle helper
// (all busy, or a call from inside a piece) runs its pieces alone and never
// waits for itself. Once its own piece is done, the call withdraws the
// offers not yet taken and waits only for the helpers that took its job: no
// lock is taken unless someone sleeps.
//
// A helper that missed a call (its offer withdrawn) is moved to a CPU where
// none of the pool's threads was seen: the system places a woken thread
// next to its waker and leaves a spinning one where it is, and a helper
// sharing its CPU with the caller would miss call after call.
class thread_pool {
public:
    // The process's pool; a child after fork() gets a new one (the parent's
    // threads do not exist there, and its locks may be held).
    static thread_pool &shared() {
        static std::atomic<thread_pool *> current{nullptr};
        static std::mutex replace;
        thread_pool *pool = current.load(std::memory_order_acquire);
        if (pool != nullptr && pool->pid_ == this_process()) return *pool;
        std::lock_guard<std::mutex> lock(replace);
        pool = current.load(std::memory_order_acquire);
        if (pool == nullptr || pool->pid_ != this_process()) {
            // Never deleted: a pool from before a fork cannot be torn down,
            // and threads must not be joined during static destruction.
            pool = new thread_pool();
            current.store(pool, std::memory_order_release);
        }
        return *pool;
    }

    // Calls piece(i) for every i in [0, pieces) on up to `threads` threads;
    // rethrows the first exception a piece threw, once every piece ended.
    void run(std::size_t pieces, int threads, const std::function<void(std::size_t)> &piece) {
        if (threads <= 1 || pieces <= 1 || limit_ == 0) {
            for (std::size_t i = 0; i < pieces; ++i) piece(i);
            return;
        }
        const std::size_t want =
            std::min({static_cast<std::size_t>(threads - 1), pieces - 1, limit_});
        // Pieces 1 .. want each belong to one helper, the rest to whoever
        // comes first: a host calling again on the same arrays finds each
        // piece's data still in its helper's caches.
        job j(piece, pieces, want + 1);
        j.cpu = current_cpu();
        const std::size_t claimed = claim(j, j.room(want));
        j.run_one(0);
        for (std::size_t i = claimed + 1; i <= want; ++i) j.run_one(i);  // no helper for them
        j.work();
        if (claimed > 0) finish(j);
        if (j.error) std::rethrow_exception(j.error);
    }

    // Helpers started so far, and the most it starts (the CPUs less one).
    std::size_t helpers() const { return started_.load(std::memory_order_acquire); }
    std::size_t helper_limit() const { return limit_; }

    // Helpers asleep now rather than watching their slots.
    std::size_t helpers_asleep() const {
        std::size_t n = 0;
        for (std::size_t s = 0; s < helpers(); ++s) {
            n += slots_[s].sleeping.load(std::memory_order_acquire) ? 1 : 0;
        }
        return n;
    }

    // The longest and shortest a helper watches its slot before it sleeps
    // (see next_spin). A wake costs tens to hundreds of microseconds: a host
    // calling less often than every 2 ms pays it on a tenth of its time.
    static constexpr std::chrono::microseconds longest_spin{2000}, shortest_spin{100};

    thread_pool(const thread_pool &) = delete;
    thread_pool &operator=(const thread_pool &) = delete;

private:
    struct job {
        job(const std::function<void(std::size_t)> &f, std::size_t n, std::size_t shared)
            : piece(f), pieces(n), next(shared) {}

        // Runs piece i, keeping the first exception.
        void run_one(std::size_t i) {
            try {
                piece(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (!error) error = std::current_exception();
            }
        }

        // Takes the pieces of no one's until none is left.
        void work() {
            for (;;) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= pieces) break;
                run_one(i);
            }
        }

        const std::function<void(std::size_t)> &piece;
        const std::size_t pieces;
        int cpu = -1;  // the caller's CPU when it started the call
        std::atomic<std::size_t> next{0};
        // The slots it was offered in, each with its count of jobs done
        // when claimed (the helper is done with this job once it moves on):
        // on the stack for as many helpers as most machines have.
        struct offered_slot {
            std::size_t slot;
            std::uint32_t done_before;
        };
        std::size_t room(std::size_t most) {
            if (most <= std::size(near)) return most;
            far.reset(new (std::nothrow) offered_slot[most]);
            if (far) {
                offered = far.get();
                return most;
            }
            return std::size(near);  // no memory: fewer helpers
        }
        offered_slot near[32];
        std::unique_ptr<offered_slot[]> far;
        offered_slot *offered = near;
        std::size_t offers = 0;
        std::exception_ptr error;  // guarded by m
        std::mutex m;
    };

    // A helper's state word: jobs finished * 2, plus one while idle. A call
    // claims it by clearing the one; the helper's last touch of a job adds
    // to the count and sets the one in a single store.
    static constexpr std::uint32_t idle_bit = 1;

    // One helper's slot, on cache lines of its own. The helper takes the
    // offer, or the call withdraws it, by swapping it for null: never both.
    struct alignas(64) helper {
        std::atomic<job *> offer{nullptr};     // the job it is offered
        std::size_t own = 0;                   // its piece of that job, set before the offer
        std::atomic<std::uint32_t> state{0};   // jobs done * 2 + idle_bit
        std::atomic<bool> sleeping{false};     // waits on wake rather than watching offer
        std::atomic<bool> caller_sleeps{false};  // a call waits on done for this helper
        std::atomic<int> cpu{-1};              // the CPU it was last seen on
        std::atomic<long> thread{0};           // its thread's id for the system, once started
        std::atomic<std::uint32_t> missed{0};  // calls that withdrew its offer
        std::atomic<int> missed_on{-1};        // the CPU of the last of them
        std::atomic<bool> moving{false};       // someone is moving it (see move)
        alignas(64) std::mutex m;
        std::condition_variable wake, done;
    };

    thread_pool()
        : pid_(this_process()), limit_(usable_cpus() - 1), slots_(new helper[limit_]) {}

    // Offers job j to up to `want` helpers: idle ones, lowest slot first (the
    // same few stay warm), then new threads up to the limit. Returns how
    // many, recorded in j.offered.
    std::size_t claim(job &j, std::size_t want) {
        std::size_t claimed = 0;
        const std::size_t started = started_.load(std::memory_order_acquire);
        for (std::size_t s = 0; s < started && claimed < want; ++s) {
            helper &h = slots_[s];
            std::uint32_t st = h.state.load(std::memory_order_relaxed);
            if ((st & idle_bit) != 0 &&
                h.state.compare_exchange_strong(st, st & ~idle_bit, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                h.own = claimed + 1;
                j.offered[j.offers++] = {s, st >> 1};
                hand(h, j);
                ++claimed;
            }
        }
        if (claimed < want && started < limit_) {
            std::lock_guard<std::mutex> lock(start_);
            for (std::size_t s = started_.load(std::memory_order_relaxed);
                 s < limit_ && claimed < want; ++s) {
                helper &h = slots_[s];
                h.own = claimed + 1;
                h.offer.store(&j, std::memory_order_relaxed);
                try {
                    std::thread(&thread_pool::serve, this, &h).detach();
                } catch (...) {
                    // No thread to be had: the call runs on those it has.
                    h.offer.store(nullptr, std::memory_order_relaxed);
                    break;
                }
                started_.store(s + 1, std::memory_order_release);
                j.offered[j.offers++] = {s, 0};
                ++claimed;
            }
        }
        return claimed;
    }

    // Offers a claimed helper the job, waking it if it sleeps. The helper
    // announces its sleep before its last look at the offer, the call stores
    // the offer before it looks at sleeping: no wake is lost.
    static void hand(helper &h, job &j) {
        h.offer.store(&j, std::memory_order_seq_cst);
        if (h.sleeping.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(h.m);
            h.wake.notify_one();
        }
    }

    // After the caller's own pieces: withdraws the offers no helper took
    // (running their pieces here), then waits until each helper that took
    // the job has left it.
    void finish(job &j) {
        for (std::size_t k = 0; k < j.offers; ++k) {
            helper &h = slots_[j.offered[k].slot];
            job *offered = &j;
            if (h.offer.load(std::memory_order_relaxed) == &j &&
                h.offer.compare_exchange_strong(offered, nullptr, std::memory_order_acq_rel)) {
                const std::size_t own = h.own;
                missed(h, j.cpu);
                h.state.store((j.offered[k].done_before << 1) | idle_bit,
                              std::memory_order_release);
                j.run_one(own);
                j.offered[k].slot = limit_;  // nothing to wait for
            }
        }
        for (std::size_t k = 0; k < j.offers; ++k) {
            if (j.offered[k].slot == limit_) continue;
            helper &h = slots_[j.offered[k].slot];
            const std::uint32_t before = j.offered[k].done_before;
            const auto left = [&] {
                return (h.state.load(std::memory_order_acquire) >> 1) != before;
            };
            // A helper usually leaves within microseconds: spin first.
            if (left() || spin_until(left, longest_spin)) continue;
            std::unique_lock<std::mutex> lock(h.m);
            h.caller_sleeps.store(true, std::memory_order_seq_cst);
            while ((h.state.load(std::memory_order_seq_cst) >> 1) == before) h.done.wait(lock);
            h.caller_sleeps.store(false, std::memory_order_relaxed);
        }
    }

    // Tells helper h, still claimed, that it missed a call made on `cpu`. One
    // asleep or last seen on the caller's CPU cannot move itself while the
    // caller keeps that CPU busy: the caller moves it; any other moves itself.
    void missed(helper &h, int cpu) {
        h.missed_on.store(cpu, std::memory_order_relaxed);
        h.missed.fetch_add(1, std::memory_order_release);
        if (h.sleeping.load(std::memory_order_relaxed) ||
            (cpu >= 0 && h.cpu.load(std::memory_order_relaxed) == cpu)) {
            move(h, cpu);
        }
    }

    // Moves helper h off `avoid` and the CPUs the other awake helpers were
    // last seen on (see move_thread_off). One move of a helper at a time:
    // the helper itself and a call that claimed it may both try.
    void move(helper &h, int avoid) {
        const long tid = h.thread.load(std::memory_order_acquire);
        if (tid <= 0 || h.moving.exchange(true, std::memory_order_acquire)) return;
        move_thread_off(tid, [&](auto drop) {
            drop(avoid);
            const std::size_t started = started_.load(std::memory_order_acquire);
            for (std::size_t s = 0; s < started; ++s) {
                const helper &other = slots_[s];
                if (&other != &h && !other.sleeping.load(std::memory_order_relaxed)) {
                    drop(other.cpu.load(std::memory_order_relaxed));
                }
            }
        });
        h.moving.store(false, std::memory_order_release);
    }

    // A helper's life: take an offer, run its piece and any left, say it is
    // done and idle, wait for the next.
    void serve(helper *h) {
        using clock = std::chrono::steady_clock;
        std::uint32_t done = 0;
        auto spin = shortest_spin;
        h->thread.store(this_thread_id(), std::memory_order_release);
        for (;;) {
            const auto begin = clock::now();
            job *j = take_offer(*h, spin);
            const auto taken = clock::now();
            j->run_one(h->own);
            j->work();
            // The last touch of the job: the caller may return now.
            h->state.store((++done << 1) | idle_bit, std::memory_order_seq_cst);
            if (h->caller_sleeps.load(std::memory_order_seq_cst)) {
                std::lock_guard<std::mutex> lock(h->m);
                h->done.notify_one();
            }
            spin = next_spin(spin, taken - begin, clock::now() - taken);
        }
    }

    // How long a helper watches for the next call, from the watch before,
    // its last wait and its last piece's work. While calls come within the
    // longest watch it doubles (at least twice the last wait), so that a
    // host's stalls do not put the helpers to sleep; after a longer wait it
    // halves, as so rare a host cannot be met. Never shorter than twice the
    // last piece: the next call of a loop comes once the slowest piece ends.
    static std::chrono::microseconds next_spin(std::chrono::microseconds spin,
                                               std::chrono::steady_clock::duration waited,
                                               std::chrono::steady_clock::duration worked) {
        using std::chrono::duration_cast;
        using us = std::chrono::microseconds;
        const us wait = duration_cast<us>(waited), work = duration_cast<us>(worked);
        const us pace = wait > longest_spin ? spin / 2 : std::max(2 * spin, 2 * wait);
        return std::clamp(std::max(pace, 2 * work), shortest_spin, longest_spin);
    }

    // Waits for an offer in h's slot and takes it: watches for `spin`, then
    // sleeps until woken. Woken too late for its call, it watches again
    // before it sleeps (calls come in runs); missing a call while it
    // watched, it moves (see move). Each look notes its CPU, for the moves.
    job *take_offer(helper &h, std::chrono::microseconds spin) {
        std::uint32_t seen = h.missed.load(std::memory_order_acquire);
        const auto look = [&] {
            const int c = current_cpu();
            if (h.cpu.load(std::memory_order_relaxed) != c) {
                h.cpu.store(c, std::memory_order_relaxed);
            }
            return h.offer.load(std::memory_order_acquire) != nullptr ||
                   h.missed.load(std::memory_order_acquire) != seen;
        };
        for (;;) {
            if (!look() && !spin_until(look, spin)) {
                // One wait, not until an offer is there: a withdrawn offer
                // would leave it asleep through every later call.
                std::unique_lock<std::mutex> lock(h.m);
                h.sleeping.store(true, std::memory_order_seq_cst);
                if (h.offer.load(std::memory_order_seq_cst) == nullptr) h.wake.wait(lock);
                h.sleeping.store(false, std::memory_order_release);
                // Calls missed asleep: the waking call moved it if need be.
                seen = h.missed.load(std::memory_order_acquire);
            } else if (h.missed.load(std::memory_order_acquire) != seen) {
                seen = h.missed.load(std::memory_order_acquire);
                if (h.offer.load(std::memory_order_acquire) == nullptr) {
                    move(h, h.missed_on.load(std::memory_order_relaxed));
                }
            }
            // Null when the call withdrew its offer meanwhile: wait again.
            if (job *j = h.offer.exchange(nullptr, std::memory_order_acq_rel)) return j;
        }
    }

    // Spins until done() or for `bound` of the time it ran (a gap between
    // looks at the clock is time the CPU went elsewhere); says which. Pauses
    // between looks and yields now and then, since on a loaded machine the
    // thread it waits for may want this CPU.
    template <class Done>
    static bool spin_until(Done done, std::chrono::microseconds bound) {
        using clock = std::chrono::steady_clock;
        constexpr auto gap = std::chrono::microseconds(20);  // far more than 16 looks take
        auto last = clock::now();
        auto until = last + bound;
        for (unsigned i = 1;; ++i) {
            if (done()) return true;
            if (i % 16 == 0) {
                const auto now = clock::now();
                if (now - last > gap) until += now - last;
                if (now >= until) return false;
                last = now;  // a long yield shows as a gap at the next look
                if (i % 64 == 0) std::this_thread::yield();
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    }

    const long pid_;
    const std::size_t limit_;                 // helpers at most
    const std::unique_ptr<helper[]> slots_;   // limit_ of them
    std::atomic<std::size_t> started_{0};     // slots with a thread, from the first
    std::mutex start_;                        // held while threads are started
};

// Runs piece(i) for i in [0, pieces): here when one thread is enough, else
// on the shared pool.
template <class F>
void run_pieces(std::size_t pieces, int threads, F &&piece) {
    if (pieces <= 1 || threads <= 1) {
        for (std::size_t i = 0; i < pieces; ++i) piece(i);
        return;
    }
    thread_pool::shared().run(pieces, threads, std::function<void(std::size_t)>(std::ref(piece)));
}

// The helper threads the process's pool has started, and the most it starts.
inline std::size_t pool_helpers() { return thread_pool::shared().helpers(); }
inline std::size_t pool_helper_limit() { return thread_pool::shared().helper_limit(); }
inline std::size_t pool_helpers_asleep() { return thread_pool::shared().helpers_asleep(); }

}  // namespace numkern::detail

#endif  // NUMKERN_POOL_HPP
