// numkern_workers.hpp: kept while 0.x lasts, for hosts that include it by
// this name: workers and the tuning rows now live in numkern_tuning.hpp,
// the plans in numkern_batch.hpp and numkern_split.hpp, the threads in
// numkern_pool.hpp. New code includes numkern_batch.hpp, which brings them.
#ifndef NUMKERN_WORKERS_HPP
#define NUMKERN_WORKERS_HPP

#include "numkern_batch.hpp"
#include "numkern_pool.hpp"
#include "numkern_tuning.hpp"

#endif  // NUMKERN_WORKERS_HPP
