# The installed Python package: imported from the prefix given, its extension and the controller
# library it loads both from that prefix, and one step computing a torque.
import sys

import numpy as np

import halvorn

prefix = sys.argv[1]
c = halvorn.Controller()
c.stiffness = np.full(6, 100.0)
c.torque_limit = np.full(7, 10.0)
c.torque_rate_limit = np.full(7, 1e3)
c.jacobian[:, :6] = np.eye(6)
c.mass_matrix = np.eye(7)
c.pose_desired = np.eye(4)
c.pose_measured = np.eye(4)
c.pose_measured[0, 3] = 0.01
c.initialize()
c.step()
assert c.tau[0] != 0, c.tau
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libhalvorn.so" in line}
assert halvorn._halvorn.__file__.startswith(prefix), halvorn._halvorn.__file__
assert libraries and all(path.startswith(prefix) for path in libraries), libraries
print("python package", halvorn.__file__, "with", *libraries, "tau[0] =", c.tau[0])
