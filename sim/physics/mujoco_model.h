// The MuJoCo model of the simulated arm and its scene, written as MJCF text from the arm's table
// and the scene's boxes, and which of the scene's boxes the tool and the links may touch.
#ifndef HALVORN_SIM_MUJOCO_MODEL_H
#define HALVORN_SIM_MUJOCO_MODEL_H

#include <string>
#include <vector>

#include "sim/physics/physics.h"

namespace halvorn_sim {

// Names in the generated model.
constexpr const char* kToolSite = "tool_centre_point";
constexpr const char* kToolBody = "tool";
constexpr const char* kToolTipGeom = "tool_tip";

// Collision bits: a geom of the tool has contype 1, a link's contype 2; a box's conaffinity says
// who may touch it. "floor" is touched by the tool only, "mount" by nobody, any other box (table,
// wall, obstacle) by the tool and the links.
int scene_conaffinity(const std::string& box_name);

// The MJCF text of the arm on its mount with the scene's boxes: the arm's bodies, joints (rotor
// inertia as armature, viscous friction as damping), seven motors of gear 1 limited to the drive
// torques, the tool's collision sphere and the site at the tool centre point; 1 ms time step,
// gravity along -z, semi-implicit Euler. `friction` is the Coulomb coefficient of every contact;
// 0 gives frictionless contact.
std::string arm_mjcf(const std::vector<SceneBox>& scene, double friction = 0.0);

}  // namespace halvorn_sim

#endif
