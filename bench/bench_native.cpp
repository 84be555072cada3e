// Floors and anchors built for this machine (-march=native), unfused.
#include "bench_common.h"
#include "bench_variants.h"

namespace bench {

// Four doubles per step, with stores aligned to 32 bytes: single elements run first until g + i
// reaches that boundary, and again for the up to three left at the end.
void g_loads_floor_4wide(const double *a, const double *b, const double *c, const double *d,
                         const double *e, const double *f, const double *h, double *g,
                         int32_t n, double s) {
    g_loads_floor<4>(a, b, c, d, e, f, h, g, n, s);
}

// Eigen picks its vector width from this file's flags, so the same expression can run wider here
// than in the portable copy.
void g_eigen_native(const double *a, const double *b, const double *c, const double *d,
                    const double *e, const double *f, const double *h, double *g, int32_t n,
                    double s) {
    g_eigen(a, b, c, d, e, f, h, g, n, s);
}

}  // namespace bench
