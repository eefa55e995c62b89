# halvorn.sim's arm and scenarios: terms against independent computations, the state carried
# from one cycle to the next, and the refusal of unknown names and wrong arrays.
import numpy as np
import pytest

from halvorn import sim


def rotation_vector(r):
    """Axis times angle of a small rotation matrix."""
    return 0.5 * np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]])


def test_jacobian_is_the_derivative_of_the_pose():
    arm = sim.Arm()
    q = sim.home_configuration() + np.linspace(-0.2, 0.3, 7)
    pose, jacobian = arm.kinematics(q)
    h = 1e-6
    for j in range(7):
        dq = np.zeros(7)
        dq[j] = h
        plus, _ = arm.kinematics(q + dq)
        minus, _ = arm.kinematics(q - dq)
        linear = (plus[:3, 3] - minus[:3, 3]) / (2 * h)
        angular = rotation_vector(plus[:3, :3] @ minus[:3, :3].T) / (2 * h)
        np.testing.assert_allclose(jacobian[:, j], np.concatenate([linear, angular]), atol=1e-6)
    terms = arm.compute(q)
    np.testing.assert_array_equal(terms.pose, pose)
    np.testing.assert_array_equal(terms.jacobian, jacobian)


def test_mass_matrix_is_symmetric_positive_definite():
    terms = sim.Arm().compute(sim.home_configuration())
    m = terms.mass_matrix
    np.testing.assert_allclose(m, m.T, atol=1e-12)
    assert np.all(np.linalg.eigvalsh(m) > 0)


def test_gravity_torque_holds_the_arm_and_a_push_moves_it():
    arm = sim.Arm()
    arm.set_state(sim.home_configuration())
    terms = sim.Terms()
    for _ in range(100):
        arm.advance(arm.sense(terms).gravity)
    np.testing.assert_allclose(arm.q, sim.home_configuration(), atol=1e-9)
    np.testing.assert_allclose(arm.dq, 0.0, atol=1e-9)
    push = np.array([0.0, 0.0, 20.0, 0.0, 0.0, 0.0])
    for _ in range(100):
        arm.advance(arm.sense(terms).gravity, push)
    # The tool rises: its velocity is the Jacobian times the joint velocities.
    assert (terms.jacobian @ arm.dq)[2] > 0


def test_set_state_and_the_read_only_state_views():
    arm = sim.Arm(physics="kdl", substeps=4)
    q, dq = np.linspace(0.1, 0.7, 7), np.linspace(-0.1, 0.1, 7)
    arm.set_state(q, dq)
    assert arm.physics == "kdl"
    np.testing.assert_array_equal(arm.q, q)
    np.testing.assert_array_equal(arm.dq, dq)
    with pytest.raises(ValueError):
        arm.q[0] = 1.0
    frames = arm.link_frames()
    assert len(frames) == 9
    np.testing.assert_allclose(frames[-1], arm.sense().pose, atol=1e-12)
    wrench, count, other = arm.contact()
    assert count == 0 and other == 0 and not np.any(wrench)


# call | words of the error
REFUSED = [
    (lambda: sim.Arm(physics="bullet"), "unknown physics bullet (kdl or mujoco)"),
    (lambda: sim.Arm(scenario=sim.Scenario("press")), "needs physics='mujoco'"),
    (lambda: sim.Arm(substeps=0), "substeps"),
    (lambda: sim.Scenario("dance"), "unknown scenario 'dance' (available: hold"),
    (lambda: sim.Arm().set_state(np.zeros(6)), "q: expected a numpy array of shape (7,)"),
    (lambda: sim.Arm().advance(np.zeros(7), np.zeros(6, dtype=np.float32)), "wrench: expected"),
    (lambda: sim.Arm().kinematics([0.0] * 7), "got list"),
    (lambda: sim.Arm(scenario="press"), "press touches the world: it needs physics='mujoco'"),
    (lambda: sim.Arm(scenario="dance"), "unknown scenario 'dance'"),
    (lambda: sim.Scenario("press", sim.Arm()), "arm: press touches the world: it needs physics='mujoco'"),
    (lambda: sim.Arm(friction=0.2), "friction: only the MuJoCo arm has contacts"),
    (lambda: sim.Arm("mujoco", friction=-0.1), "friction: expected a coefficient from 0 to 10"),
    (lambda: sim.Arm("mujoco", friction=float("nan")), "friction: expected a coefficient from 0 to 10"),
    (lambda: sim.Scenario("wipe-force", contact_force=0.5), "contact_force: expected a force from 1 to 60 N"),
]


@pytest.mark.parametrize("call, words", REFUSED)
def test_unknown_names_and_wrong_arrays_are_refused(call, words):
    with pytest.raises(ValueError) as error:
        call()
    assert words in str(error.value)


def test_scenarios_by_name():
    assert {"hold", "circle"} <= set(sim.scenario_names())
    for name in sim.scenario_names():
        scenario = sim.Scenario(name)
        assert scenario.name == name and scenario.duration > 0
        assert scenario.cycles == round(scenario.duration / sim.CYCLE)
        assert sim.scenario_description(name)
    hold = sim.Scenario("hold", sim.Arm())
    np.testing.assert_array_equal(hold.q_start, sim.home_configuration())
    np.testing.assert_array_equal(hold.gains.stiffness, sim.Gains().stiffness)
    start = hold.setpoint(0.0)
    np.testing.assert_allclose(start.pose_desired, sim.Arm().compute(hold.q_start).pose, atol=1e-12)
    # The hold pushes the tool somewhere in its run.
    assert any(np.any(hold.setpoint(k * 0.1).push) for k in range(int(hold.duration * 10)))


def test_the_two_backends_agree_on_the_terms():
    q = sim.home_configuration() + np.linspace(-0.1, 0.2, 7)
    kdl, mujoco = sim.Arm("kdl").compute(q), sim.Arm("mujoco").compute(q)
    np.testing.assert_allclose(mujoco.pose, kdl.pose, atol=1e-9)
    np.testing.assert_allclose(mujoco.jacobian, kdl.jacobian, atol=1e-9)
    np.testing.assert_allclose(mujoco.gravity, kdl.gravity, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(mujoco.mass_matrix, kdl.mass_matrix, rtol=1e-6, atol=1e-9)


# how the arm is made | its friction
ARMS_WITH_FRICTION = [
    (lambda: sim.Arm(physics="mujoco", scenario="press"), 0.2),
    (lambda: sim.Arm("mujoco", scenario=sim.Scenario("wipe", friction=0.5)), 0.5),
    (lambda: sim.Arm("mujoco", scenario="wipe", friction=0), 0.0),  # an int, frictionless
    (lambda: sim.Arm("mujoco"), 0.2),
    (lambda: sim.Arm("kdl"), None),
]


@pytest.mark.parametrize("make, friction", ARMS_WITH_FRICTION)
def test_the_arm_takes_a_scenario_by_name_and_its_friction(make, friction):
    arm = make()
    assert arm.friction == friction


def test_scenario_conditions_and_a_contact_scenario_on_the_mujoco_arm():
    assert {"press", "wipe", "wipe-force"} <= set(sim.scenario_names())
    wipe = sim.Scenario("wipe-force", sim.Arm("mujoco"), friction=0.05, contact_force=20)
    assert wipe.touches_world and wipe.friction == 0.05 and wipe.contact_force == 20.0
    assert sim.Scenario("press").friction == 0.2 and sim.Scenario("press").contact_force == 15.0
    # Pressed by the wrench alone at the middle of the dwell: the stiffness along the tool's
    # axis (the table's normal) is gone and the feed-forward wrench pushes down with 20 N.
    point = wipe.setpoint(3.25)
    assert point.stiffness[2] == 0.0 and point.stiffness[0] == wipe.gains.stiffness[0]
    np.testing.assert_array_equal(point.wrench, [0.0, 0.0, -20.0, 0.0, 0.0, 0.0])


def test_press_meets_the_table():
    scenario = sim.Scenario("press")
    assert scenario.touches_world and [box[0] for box in scenario.scene]
    arm = sim.Arm("mujoco", scenario=scenario)
    assert arm.physics == "mujoco"
    # The arm's tool resting on the table with gravity compensated and a downward push.
    arm.set_state(scenario.q_start)
    terms = sim.Terms()
    for _ in range(1500):
        arm.advance(arm.sense(terms).gravity, np.array([0.0, 0.0, -30.0, 0.0, 0.0, 0.0]))
    wrench, count, _ = arm.contact()
    assert count > 0 and wrench[2] > 0
