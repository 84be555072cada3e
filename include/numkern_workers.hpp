// numkern_workers.hpp: kept while 0.x lasts, for hosts that include it by
// this name. It brings numkern_batch.hpp (batches of systems, the kernels
// split over workers, plans) and the threads under them; new code includes
// numkern_batch.hpp.
#ifndef NUMKERN_WORKERS_HPP
#define NUMKERN_WORKERS_HPP

#include "numkern_batch.hpp"
#include "numkern_pool.hpp"

#endif  // NUMKERN_WORKERS_HPP
