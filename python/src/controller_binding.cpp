// halvorn.Controller: the controller wrapper with its inputs, outputs and gains as numpy views of
// its own records, and its life cycle (initialize, step, terminate, write_log).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "array_fields.h"
#include "bindings.h"
#include "halvorn/halvorn_wrapper.h"

namespace halvorn_python {

namespace {

using Controller = halvorn::halvorn;

// One member of the controller that Python sees: its name, shape, storage and text.
struct Field {
  const char* name;
  Shape shape;
  // A plain function pointer, because the one table serves every Controller: the accessor is given
  // the instance and returns an address inside it, valid only while that controller lives.
  double* (*data)(Controller&);
  bool input;  // an input or a gain (writable); otherwise an output (read-only)
  const char* doc;
};

// Only the address comes back, without a size, so the shape written beside each accessor in the
// table must match the member: view and copy take their extent from it alone.
template <typename Matrix>
double* data_of(Matrix& m) {
  return m.data();
}

// Built on the first call and never changed afterwards, so pointers to its entries stay valid for
// the rest of the process; step_with and the property lambdas keep such pointers. An entry marked
// as input becomes both a writable attribute and a keyword of step_with.
const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      {"pose_desired",
       {4, 4},
       [](Controller& c) { return data_of(c.U.pose_desired); },
       true,
       "Desired tool pose in the base frame, (4, 4) homogeneous transform: rotation, translation in m, "
       "bottom row 0 0 0 1."},
      {"pose_measured",
       {4, 4},
       [](Controller& c) { return data_of(c.U.pose_measured); },
       true,
       "Measured tool pose in the base frame, (4, 4) homogeneous transform, translation in m."},
      {"wrench_ff",
       {6, 1},
       [](Controller& c) { return data_of(c.U.wrench_ff); },
       true,
       "Feed-forward wrench added to the impedance wrench, (6,): N, then N m, in the tool's axes."},
      {"mass_matrix",
       {7, 7},
       [](Controller& c) { return data_of(c.U.mass_matrix); },
       true,
       "Joint-space inertia, (7, 7), kg m^2."},
      {"jacobian",
       {6, 7},
       [](Controller& c) { return data_of(c.U.jacobian); },
       true,
       "End-effector Jacobian in the tool's axes, (6, 7): rows 0 to 2 translational (m/rad), 3 to 5 rotational."},
      {"joint_velocity",
       {7, 1},
       [](Controller& c) { return data_of(c.U.joint_velocity); },
       true,
       "Measured joint velocities, (7,), rad/s."},
      {"stiffness",
       {6, 1},
       [](Controller& c) { return data_of(c.stiffness); },
       true,
       "Diagonal Cartesian stiffness, (6,): three translational (N/m), three rotational (N m/rad)."},
      {"damping_ratio",
       {6, 1},
       [](Controller& c) { return data_of(c.damping_ratio); },
       true,
       "Damping ratio of each Cartesian direction, (6,) (1 is critical damping)."},
      {"torque_limit",
       {7, 1},
       [](Controller& c) { return data_of(c.torque_limit); },
       true,
       "Symmetric limit of each joint's torque command, (7,), N m."},
      {"torque_rate_limit",
       {7, 1},
       [](Controller& c) { return data_of(c.torque_rate_limit); },
       true,
       "Limit of the change of each joint's torque command, (7,), N m/s (times 1 ms per step)."},
      {"velocity_ff_gain",
       {0, 0},
       [](Controller& c) { return &c.velocity_ff_gain; },
       true,
       "Weight of the desired-velocity feed-forward in the damping term, 0 to 1: a 0-d float64 view "
       "(write v[()] = x, or assign a float)."},
      {"tau",
       {7, 1},
       [](Controller& c) { return data_of(c.Y.tau); },
       false,
       "Joint torque commands of the last step, (7,), N m, without gravity (read-only)."},
      {"pose_error",
       {6, 1},
       [](Controller& c) { return data_of(c.Y.pose_error); },
       false,
       "Pose error of the last step, (6,): desired minus measured in the desired pose's axes, translation in m, "
       "then the sine-weighted rotation axis (rad when small) (read-only)."},
  };
  return table;
}

// os.fspath returns a str as it is and asks a path object such as pathlib.Path for its text; a
// value that is neither, such as a number, raises TypeError.
std::string path_text(py::handle path) { return py::str(py::module_::import("os").attr("fspath")(path)); }

// Assigns every keyword's value, all checked before any is written, then steps. The names are
// compared as they come, without building strings: this runs once per cycle in a Python host.
void step_with(Controller& c, const py::kwargs& values) {
  // For an array, source points into the caller's numpy memory instead of holding a copy; the
  // keyword dict keeps that array alive until the copy is done.
  struct Pending {
    const Field* field;
    Source source;
  };
  // Fixed storage on the stack, so gathering the values needs no allocation for the list. The
  // table has eleven inputs and a keyword cannot occur twice, so 16 slots suffice; with more than
  // 16 inputs, a call naming them all would end in the TypeError below.
  std::array<Pending, 16> pending{};
  std::size_t count = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(values.ptr(), &position, &key, &value)) {
    const Field* found = nullptr;
    for (const Field& field : fields()) {
      // Testing input first keeps the outputs out: step_with(tau=x) finds no field and raises
      // TypeError.
      if (field.input && PyUnicode_CompareWithASCIIString(key, field.name) == 0) found = &field;
    }
    if (found == nullptr || count == pending.size()) {
      throw py::type_error("step_with() got an unexpected keyword argument '" + std::string(py::str(key)) +
                           "' (the inputs and gains of the controller are accepted)");
    }
    // A failed check throws from here, before the first write. With a good jacobian followed by a
    // float32 mass_matrix, the call raises ValueError, both records keep their old values and no
    // step is taken.
    pending[count++] = Pending{found, check(found->name, found->shape, value)};
  }
  for (std::size_t i = 0; i < count; ++i) copy(pending[i].source, pending[i].field->shape, pending[i].field->data(c));
  // Released only after the last access to a Python object, and taken again when the function
  // returns. Meanwhile step works on the records that the numpy views show, so other threads must
  // leave this controller's views alone.
  py::gil_scoped_release release;
  c.step();
}

}  // namespace

void bind_controller(py::module_& m) {
  py::class_<Controller> cls(m, "Controller", R"(The Cartesian impedance controller of a 7-joint arm, 1 ms fixed step.

Its inputs, gains and outputs are numpy views of the controller's own records (no copy):
``c.jacobian[:] = J`` writes the record, as does ``c.jacobian = J``, which accepts only a
float64 array of the exact shape (C-ordered arrays are copied element by element into the
column-major record; lists, ints, float32 and non-contiguous arrays raise ValueError).
Matrices are Fortran-ordered views, as the records store them. Outputs are read-only.
Every input and gain starts at zero: set the stiffness and the limits, or the torques are zero.
One controller per thread; two controllers must not share a log directory.)");
  cls.def(py::init<>(), "A controller with every input, gain and output zero.");
  cls.def(
      "initialize",
      [](Controller& c, bool log, unsigned long long n_samples, py::object log_directory) {
        // None and the default empty string both arrive as an empty dir; anything else goes
        // through path_text.
        const std::string dir = log_directory.is_none() ? std::string() : path_text(log_directory);
        // With the GIL held: every initialize writes the process-wide parameter record, so two
        // Python threads must not initialize at once.
        c.initialize(log, n_samples, dir);
      },
      py::arg("log") = false, py::arg("n_samples") = 0, py::arg("log_directory") = "",
      "Copies the inputs into the model and initialises it; sizes the recording buffers to n_samples "
      "records. An empty log_directory means the current working directory. Call once before the "
      "first step.");
  // The guard covers just the C++ call: arguments are converted before the GIL is released, and
  // the result after it is taken back.
  cls.def("step", &Controller::step, py::call_guard<py::gil_scoped_release>(),
          "One 1 ms control cycle: the inputs and gains present now in, tau and pose_error out. "
          "Releases the GIL; allocates nothing.");
  // Has no call guard, unlike step: step_with reads the keyword dict and the arrays under the GIL
  // and releases it itself.
  cls.def("step_with", &step_with,
          "Assigns the given inputs and gains by name (each checked as by attribute assignment, all "
          "before any is written), then steps: c.step_with(pose_desired=T, jacobian=J).");
  cls.def("terminate", &Controller::terminate, py::call_guard<py::gil_scoped_release>(),
          "Terminates the model and, when logging, writes the log files.");
  cls.def("write_log", &Controller::write_log, py::call_guard<py::gil_scoped_release>(),
          "Writes the recorded buffers and the gains into log_dir: log_halvorn_u.txt, log_halvorn_y.txt "
          "(n_samples lines each) and log_halvorn_p.txt.");
  for (const Field& field : fields()) {
    // Points at the entry in the static table, not at a loop copy, so the lambdas can hold it for
    // as long as the class exists.
    const Field* f = &field;
    // Takes the Python object rather than a Controller&, because view needs it as the array's
    // owner. The array then holds a reference to it, so J = c.jacobian stays valid after del c.
    py::cpp_function getter(
        [f](py::object self) {
          Controller& c = self.cast<Controller&>();
          return view(f->data(c), f->shape, self, f->input);
        },
        py::is_method(cls));
    if (f->input) {
      // Writes into the existing record, so views taken earlier show the new values. For
      // c.jacobian *= 2 Python finishes by assigning the view to its own member, an overlap that
      // copy handles.
      py::cpp_function setter([f](Controller& c, py::handle value) { assign(f->name, f->shape, value, f->data(c)); },
                              py::is_method(cls));
      cls.def_property(f->name, getter, setter, f->doc);
    } else {
      // Without a setter c.tau = x raises AttributeError; c.tau[0] = x is refused by numpy, since
      // input is false and the view is read-only.
      cls.def_property_readonly(f->name, getter, f->doc);
    }
  }
  // The object's address, against which the tests check where the views point (the record's
  // offsets are fixed by the header's layout checks).
  cls.def_property_readonly("_address", [](const Controller& c) { return reinterpret_cast<std::uintptr_t>(&c); });
  cls.def_property_readonly(
      "log_dir", [](const Controller& c) { return c.log_dir; }, "The directory of the log files.");
  cls.def_property_readonly(
      "log_index", [](const Controller& c) { return c.log_index; }, "Steps recorded since initialize.");
  cls.def_property_readonly(
      "logging", [](const Controller& c) { return c.logging; }, "Whether this run records and writes logs.");

  // The C++ side of the binding's benchmark: the same steps timed without Python in between.
  m.def(
      "_native_step_seconds",
      [](Controller& c, long cycles) {
        // Held released until the lambda returns. The end time is read before the destructor takes
        // the GIL back, so waiting for other Python threads at that point is not counted.
        py::gil_scoped_release release;
        const auto start = std::chrono::steady_clock::now();
        // These are real steps that advance the controller with its inputs unchanged. The result
        // is the total, not the time per step: 0.05 s for 10000 cycles means 5 microseconds each.
        for (long i = 0; i < cycles; ++i) c.step();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      py::arg("controller"), py::arg("cycles"), "Seconds that `cycles` steps take when called from C++.");
}

}  // namespace halvorn_python
