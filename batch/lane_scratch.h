// The lane code's scratch: whole registers of lanes, aligned for register
// loads and stores, from operator new (std::bad_alloc before anything is
// written). Its contents start undefined. Internal to each file that
// includes it, like lanes.h, so that code built for two vector widths can be
// linked into one program.
#ifndef NUMKERN_LANE_SCRATCH_H
#define NUMKERN_LANE_SCRATCH_H

#include <cstddef>
#include <new>

#include "lanes.h"

namespace numkern {
namespace {

class lane_scratch {
public:
    using lane_t = numkern_detail::lane_t;
    explicit lane_scratch(std::size_t registers)
        : data_(static_cast<lane_t *>(
              ::operator new(registers * sizeof(lane_t), std::align_val_t{alignof(lane_t)}))) {}
    ~lane_scratch() { ::operator delete(data_, std::align_val_t{alignof(lane_t)}); }
    lane_scratch(const lane_scratch &) = delete;
    lane_scratch &operator=(const lane_scratch &) = delete;
    lane_t *get() const { return data_; }

private:
    lane_t *data_;
};

}  // namespace
}  // namespace numkern

#endif
