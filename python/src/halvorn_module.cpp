// The extension module halvorn._halvorn: the controller and, as halvorn._halvorn.sim, the
// simulated arm and scenarios; the package halvorn re-exports them.
#include <pybind11/pybind11.h>

#include "bindings.h"

PYBIND11_MODULE(_halvorn, m) {
  m.doc() = "The Cartesian impedance controller of libhalvorn and its simulated host.";
  halvorn_python::bind_controller(m);
  pybind11::module_ sim = m.def_submodule("sim", "The simulated 7-joint arm and the simulated host's scenarios.");
  halvorn_python::bind_sim(sim);
  halvorn_python::bind_run(sim);
}
