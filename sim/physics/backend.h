// The simulated arm's backend chosen by name: KDL without contact, MuJoCo with its scene.
#ifndef HALVORN_SIM_BACKEND_H
#define HALVORN_SIM_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include "sim/physics/physics.h"

namespace halvorn_sim {

// The backend by name ("kdl" or "mujoco") with the scene it plays in and the friction coefficient
// of its surfaces (MuJoCo only); empty with `error` set when the name is unknown or the model
// does not load.
std::unique_ptr<Physics> make_physics(const std::string& name, int substeps, const std::vector<SceneBox>& scene,
                                      double friction, std::string& error);

}  // namespace halvorn_sim

#endif
