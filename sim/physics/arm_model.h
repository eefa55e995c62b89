// The one table of the simulated 7-joint arm: joint axes, link lengths, masses, centres of mass,
// inertias, rotor inertias, friction and drive torque limits, from which every backend builds it.
#ifndef HALVORN_SIM_ARM_MODEL_H
#define HALVORN_SIM_ARM_MODEL_H

#include <array>

namespace halvorn_sim {

// One link: the joint at its root (turning about its z or y axis), the offset to the next joint
// along the link's z axis, and the link as a solid cylinder whose centre of mass lies `com_back`
// behind the link's tip.
struct LinkData {
  char axis;  // 'z' or 'y'
  double length;
  double mass;
  double com_back;
  double radius;
  double rotor_inertia;  // reflected inertia of the joint's motor and gear, kg m^2
  double friction;       // viscous joint friction, Nm s/rad
  double drive_limit;    // the most torque the joint's drive gives, Nm
};

// A 7-joint arm of 1.0 m reach from the shoulder (joint 2) to the tool centre point, 18 kg in
// all: base column, shoulder, upper arm, elbow, forearm, wrist, flange and a 0.6 kg tool. With
// every joint at zero the arm points straight up (a stretched, singular configuration).
constexpr std::array<LinkData, 7> kArmLinks = {{
    {'z', 0.34, 4.0, 0.14, 0.070, 0.30, 0.5, 300.0},
    {'y', 0.20, 4.0, 0.10, 0.070, 0.30, 0.5, 300.0},
    {'z', 0.20, 3.0, 0.08, 0.060, 0.20, 0.4, 200.0},
    {'y', 0.20, 2.7, 0.10, 0.060, 0.20, 0.4, 200.0},
    {'z', 0.20, 1.7, 0.08, 0.050, 0.08, 0.2, 60.0},
    {'y', 0.08, 1.6, 0.04, 0.050, 0.08, 0.2, 60.0},
    {'z', 0.04, 0.4, 0.02, 0.040, 0.05, 0.1, 60.0},
}};

// The tool on the flange: a cylinder whose tip is the tool centre point.
constexpr double kToolLength = 0.08;
constexpr double kToolMass = 0.6;
constexpr double kToolRadius = 0.04;
// The tool's collision shape: a sphere whose lowest point along the tool axis is the tool centre
// point, so that the tool touches a surface when its centre point reaches it.
constexpr double kToolTipRadius = 0.015;

// Gravity pulls along the base's -z axis, m/s^2.
constexpr double kGravity = 9.81;

// Principal moments of inertia of a solid cylinder about its centre of mass: across its axis
// (twice) and along it.
struct CylinderInertia {
  double across;
  double along;
};
constexpr CylinderInertia cylinder_inertia(double mass, double length, double radius) {
  return {mass * (3.0 * radius * radius + length * length) / 12.0, 0.5 * mass * radius * radius};
}

}  // namespace halvorn_sim

#endif
