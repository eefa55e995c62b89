// The simulated arm's backend chosen by name.
#include "sim/physics/backend.h"

#include <exception>

#include "sim/physics/kdl_arm.h"
#include "sim/physics/mujoco_arm.h"

namespace halvorn_sim {

std::unique_ptr<Physics> make_physics(const std::string& name, int substeps, const std::vector<SceneBox>& scene,
                                      double friction, std::string& error) {
  // KDL takes neither scene nor friction, so a friction of 20 passes here but fails with "mujoco".
  if (name == "kdl") return std::make_unique<Arm>(substeps);
  if (name != "mujoco") {
    error = "unknown physics " + name + " (kdl or mujoco)";
    return nullptr;
  }
  // The MujocoArm constructor reports failure by throwing, also for friction outside 0 to 10;
  // callers get null and the message instead.
  try {
    return std::make_unique<MujocoArm>(scene, friction);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace halvorn_sim
