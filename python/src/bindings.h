// The parts of the Python module halvorn: the controller, and the simulated host's arm and
// scenarios (the submodule halvorn.sim).
#ifndef HALVORN_PYTHON_BINDINGS_H
#define HALVORN_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

namespace halvorn_python {

void bind_controller(pybind11::module_& m);
void bind_sim(pybind11::module_& m);
// halvorn.sim.run: a whole run in C++.
void bind_run(pybind11::module_& m);

}  // namespace halvorn_python

#endif
