// checks.hpp: the module's own (private) functions, checks.cpp.
#ifndef NUMKERN_PYTHON_CHECKS_HPP
#define NUMKERN_PYTHON_CHECKS_HPP

#include "args.hpp"

namespace numkern_python {

extern PyMethodDef module_methods[];

}  // namespace numkern_python

#endif
