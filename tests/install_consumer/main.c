/* Solves a 4x4 system through the installed header and library, in C. */
#include <numkern.h>
#include <stdio.h>

int main(void) {
    const double lower[4] = {0, 1, 1, 1}, diag[4] = {4, 4, 4, 4}, upper[4] = {1, 1, 1, 0};
    const double rhs[4] = {5, 6, 6, 5};
    double x[4];
    const tridiagonal_matrix m = {lower, diag, upper};
    solve_tridiagonal(&m, rhs, x, 4);
    for (int i = 0; i < 4; ++i) {
        if (x[i] != 1.0) {
            printf("x[%d] = %a, expected 1\n", i, x[i]);
            return 1;
        }
    }
    printf("installed numkern solves 4x4: ok\n");
    return 0;
}
