// factor.hpp: the module's functions behind numkern.TridiagonalFactor
// (factor.cpp).
#ifndef NUMKERN_PYTHON_FACTOR_HPP
#define NUMKERN_PYTHON_FACTOR_HPP

#include "args.hpp"

namespace numkern_python {

extern PyMethodDef factor_methods[];

}  // namespace numkern_python

#endif
