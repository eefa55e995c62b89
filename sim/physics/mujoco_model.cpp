// The MJCF text of the simulated arm and its scene, generated from the arm's table so that the
// MuJoCo arm and the KDL chain share one set of numbers.
#include "sim/physics/mujoco_model.h"

#include <Eigen/Geometry>
#include <cstdio>
#include <locale>
#include <sstream>

#include "sim/physics/arm_model.h"

namespace halvorn_sim {

namespace {

constexpr int kToolContype = 1;
constexpr int kLinkContype = 2;

const char* box_colour(const std::string& name) {
  if (name == "floor") return "0.55 0.57 0.6 1";
  if (name == "mount") return "0.3 0.3 0.33 1";
  if (name == "table") return "0.62 0.45 0.3 1";
  if (name == "wall") return "0.7 0.72 0.75 1";
  return "0.9 0.6 0.15 1";  // an obstacle
}

void write_link_inertia(std::ostream& out, double mass, double length, double radius, double com_back) {
  const CylinderInertia inertia = cylinder_inertia(mass, length, radius);
  out << "<inertial pos=\"0 0 " << length - com_back << "\" mass=\"" << mass << "\" diaginertia=\"" << inertia.across
      << ' ' << inertia.across << ' ' << inertia.along << "\"/>\n";
}

void write_box(std::ostream& out, const SceneBox& box) {
  const Eigen::Quaterniond q(Eigen::Matrix3d(box.pose.block<3, 3>(0, 0)));
  out << "<geom name=\"" << box.name << "\" type=\"box\" pos=\"" << box.pose(0, 3) << ' ' << box.pose(1, 3) << ' '
      << box.pose(2, 3) << "\" quat=\"" << q.w() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << "\" size=\""
      << box.half_size.x() << ' ' << box.half_size.y() << ' ' << box.half_size.z() << "\" contype=\"0\" conaffinity=\""
      << scene_conaffinity(box.name) << "\" rgba=\"" << box_colour(box.name) << "\"/>\n";
}

}  // namespace

int scene_conaffinity(const std::string& box_name) {
  if (box_name == "mount") return 0;
  if (box_name == "floor") return kToolContype;
  return kToolContype | kLinkContype;
}

std::string arm_mjcf(const std::vector<SceneBox>& scene, double friction) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(17);
  // Semi-implicit Euler like the KDL arm; MuJoCo's Euler also takes the joint damping implicitly.
  out << "<mujoco model=\"halvorn_arm\">\n"
         "<compiler angle=\"radian\" inertiafromgeom=\"false\"/>\n"
         "<option timestep=\"0.001\" gravity=\"0 0 "
      << -kGravity << "\" integrator=\"Euler\" cone=\"" << (friction > 0.0 ? "elliptic" : "pyramidal")
      << "\"/>\n"
         "<visual><global offwidth=\"1920\" offheight=\"1080\"/><quality shadowsize=\"2048\"/></visual>\n";
  if (friction > 0.0) {
    // With friction MuJoCo's friction rows brake the sliding with a deceleration of the contact's
    // damping times the sliding speed; through the friction cone that lifts the tool off the
    // surface when the damping is large, and the tool hovers instead of sliding (with today's
    // frictionless softness the force swings from 0 to 40 N at about 100 Hz). A constant impedance
    // of 0.1 and a direct stiffness and damping keep the contact's stiffness of about 1.6e5 N/m
    // (0.1 mm at 16 N) with a damping small enough that the tool slides cleanly, tangential =
    // mu x normal, up to mu 0.5: damping 30 slides cleanly at 15 N, but only 15 also slides at 8 N
    // pressed by a force alone at mu 0.5 (at 30 the tool hovers then: 387 cycles of the 1300
    // sliding ones without contact, the force swinging from 0 to 15 N), and a
    // stiffer contact (3.2e5 N/m) bounces three times as long at touch-down. The tool's pad
    // (MujocoArm) supplies the damping that the contact lacks.
    out << "<default><geom contype=\"0\" conaffinity=\"0\" condim=\"3\" friction=\"" << friction
        << " 0.005 0.0001\" solref=\"-19800 -15\" solimp=\"0.1 0.1 0.001\" margin=\"0\"/></default>\n";
  } else {
    // Frictionless contacts have MuJoCo's default softness (a 20 ms time constant): the tool sinks
    // into a surface by a fraction of a millimetre at the forces of the scenarios, and stiffer
    // contacts hammer on touch-down (a 4 ms constant raises the first impact's peak by about five
    // times). mj_contactForce gives the normal force alone then.
    out << "<default><geom contype=\"0\" conaffinity=\"0\" condim=\"1\" "
           "solref=\"0.02 1\" solimp=\"0.9 0.95 0.001\" margin=\"0\"/></default>\n";
  }
  out << "<worldbody>\n"
         "<light pos=\"0.5 -1 2.5\" dir=\"-0.2 0.4 -1\" directional=\"true\" diffuse=\"0.7 0.7 0.7\"/>\n";
  for (const SceneBox& box : scene) write_box(out, box);
  double offset = 0.0;  // from the parent body's frame to this joint, along the parent's z axis
  int depth = 0;
  for (std::size_t i = 0; i < kArmLinks.size(); ++i) {
    const LinkData& link = kArmLinks[i];
    out << "<body name=\"link" << i + 1 << "\" pos=\"0 0 " << offset << "\">\n"
        << "<joint name=\"joint" << i + 1 << "\" type=\"hinge\" axis=\"" << (link.axis == 'z' ? "0 0 1" : "0 1 0")
        << "\" limited=\"false\" armature=\"" << link.rotor_inertia << "\" damping=\"" << link.friction << "\"/>\n";
    write_link_inertia(out, link.mass, link.length, link.radius, link.com_back);
    out << "<geom type=\"cylinder\" fromto=\"0 0 0 0 0 " << link.length << "\" size=\"" << link.radius
        << "\" contype=\"" << kLinkContype << "\" rgba=\"" << (i % 2 == 0 ? "0.9 0.9 0.92 1" : "0.25 0.45 0.8 1")
        << "\"/>\n";
    offset = link.length;
    ++depth;
  }
  // The tool, welded to the flange: a slim shaft, the collision sphere whose lowest point is the
  // tool centre point, and the site there.
  const double shaft = kToolLength - 2.0 * kToolTipRadius;
  out << "<body name=\"" << kToolBody << "\" pos=\"0 0 " << offset << "\">\n";
  write_link_inertia(out, kToolMass, kToolLength, kToolRadius, 0.5 * kToolLength);
  out << "<geom type=\"cylinder\" fromto=\"0 0 0 0 0 " << shaft << "\" size=\"" << 0.6 * kToolTipRadius
      << "\" contype=\"" << kLinkContype << "\" rgba=\"0.3 0.3 0.3 1\"/>\n"
      << "<geom name=\"" << kToolTipGeom << "\" type=\"sphere\" pos=\"0 0 " << kToolLength - kToolTipRadius
      << "\" size=\"" << kToolTipRadius << "\" contype=\"" << kToolContype << "\" rgba=\"0.95 0.75 0.1 1\"/>\n"
      << "<site name=\"" << kToolSite << "\" pos=\"0 0 " << kToolLength << "\" size=\"0.005\"/>\n"
      << "</body>\n";
  for (int i = 0; i < depth; ++i) out << "</body>\n";
  out << "</worldbody>\n<actuator>\n";
  for (std::size_t i = 0; i < kArmLinks.size(); ++i) {
    out << "<motor name=\"motor" << i + 1 << "\" joint=\"joint" << i + 1
        << "\" gear=\"1\" ctrllimited=\"true\" ctrlrange=\"" << -kArmLinks[i].drive_limit << ' '
        << kArmLinks[i].drive_limit << "\"/>\n";
  }
  out << "</actuator>\n</mujoco>\n";
  return out.str();
}

}  // namespace halvorn_sim
