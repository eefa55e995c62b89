// The video of a batch run: an EGL pbuffer context (Mesa's software renderer serves it without a
// display), MuJoCo's scene and renderer into its offscreen buffer, and ffmpeg fed through a pipe.
#include "sim/video/video.h"

#include <EGL/egl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/realtime/cycle_clock.h"

namespace halvorn_sim {

struct VideoRecorder::Render {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  bool mujoco = false;  // scene and context made
  mjvScene scene;
  mjrContext gl;
  mjvCamera camera;
  mjvOption option;

  ~Render() {
    if (mujoco) {
      mjr_freeContext(&gl);
      mjv_freeScene(&scene);
    }
    if (display != EGL_NO_DISPLAY) {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
      eglTerminate(display);
    }
  }

  // An OpenGL context current on a pbuffer of the frame's size; false with `error` set.
  bool make_context(int width, int height, std::string& error) {
    // Mesa's surfaceless platform needs no display server; without it, the default display.
    constexpr EGLenum kPlatformSurfacelessMesa = 0x31DD;
    using GetPlatformDisplay = EGLDisplay (*)(EGLenum, void*, const EGLint*);
    const auto get_platform_display =
        reinterpret_cast<GetPlatformDisplay>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display != nullptr) {
      display = get_platform_display(kPlatformSurfacelessMesa, EGL_DEFAULT_DISPLAY, nullptr);
      EGLint major = 0;
      EGLint minor = 0;
      if (display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor) == EGL_TRUE)
        return make_surface(width, height, error);
    }
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) {
      error = "EGL offscreen rendering is not available (no EGL display)";
      return false;
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
      display = EGL_NO_DISPLAY;
      error = "EGL offscreen rendering is not available (eglInitialize failed)";
      return false;
    }
    return make_surface(width, height, error);
  }

  // On an initialised display: a pbuffer and a current OpenGL context.
  bool make_surface(int width, int height, std::string& error) {
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE,
                                        EGL_PBUFFER_BIT,
                                        EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_BIT,
                                        EGL_RED_SIZE,
                                        8,
                                        EGL_GREEN_SIZE,
                                        8,
                                        EGL_BLUE_SIZE,
                                        8,
                                        EGL_DEPTH_SIZE,
                                        24,
                                        EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (eglChooseConfig(display, config_attributes, &config, 1, &count) != EGL_TRUE || count < 1) {
      error = "EGL offscreen rendering is not available (no OpenGL pbuffer configuration)";
      return false;
    }
    const EGLint surface_attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, surface_attributes);
    if (surface == EGL_NO_SURFACE || eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
      error = "EGL offscreen rendering is not available (no pbuffer surface)";
      return false;
    }
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT || eglMakeCurrent(display, surface, surface, context) != EGL_TRUE) {
      error = "EGL offscreen rendering is not available (no OpenGL context)";
      return false;
    }
    return true;
  }

  bool make_scene(const mjModel* model, std::string& error) {
    mjv_defaultScene(&scene);
    mjr_defaultContext(&gl);
    mjv_defaultCamera(&camera);
    mjv_defaultOption(&option);
    mjv_makeScene(model, &scene, 2000);
    mjr_makeContext(model, &gl, mjFONTSCALE_100);
    mujoco = true;
    mjr_setBuffer(mjFB_OFFSCREEN, &gl);
    if (gl.currentBuffer != mjFB_OFFSCREEN) {
      error = "MuJoCo's renderer has no offscreen buffer in this OpenGL context";
      return false;
    }
    // A view from the arm's right side and a little behind it, above the table.
    camera.type = mjCAMERA_FREE;
    camera.lookat[0] = 0.45;
    camera.lookat[1] = 0.0;
    camera.lookat[2] = 0.3;
    camera.distance = 1.5;
    camera.azimuth = 60.0;
    camera.elevation = -20.0;
    return true;
  }
};

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The executable that a command name names on PATH, empty when there is none.
std::string find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

VideoRecorder::VideoRecorder(MujocoArm& arm, int width, int height)
    : arm_(arm),
      width_(width),
      height_(height),
      render_(std::make_unique<Render>()),
      pixels_(static_cast<std::size_t>(3 * width * height)),
      frame_(pixels_.size()) {}

std::unique_ptr<VideoRecorder> VideoRecorder::open(const std::string& path, MujocoArm& arm, std::string& error,
                                                   int width, int height) {
  const mjModel* model = arm.model();
  if (width < 16 || height < 16 || width > model->vis.global.offwidth || height > model->vis.global.offheight ||
      width % 2 != 0 || height % 2 != 0) {
    error = "the video's size must be even, from 16x16 to " + std::to_string(model->vis.global.offwidth) + "x" +
            std::to_string(model->vis.global.offheight);
    return nullptr;
  }
  const std::string ffmpeg = find_on_path("ffmpeg");
  if (ffmpeg.empty()) {
    error = "ffmpeg is not installed (not found on PATH)";
    return nullptr;
  }
  std::unique_ptr<VideoRecorder> video(new VideoRecorder(arm, width, height));
  if (!video->render_->make_context(width, height, error) || !video->render_->make_scene(model, error)) {
    return nullptr;
  }

  // The video may go beside the run's logs, whose folder the run makes later.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code folder_error;
  if (!folder.empty()) std::filesystem::create_directories(folder, folder_error);

  int fds[2];
  if (pipe(fds) != 0) {
    error = std::string("no pipe to ffmpeg: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string rate = std::to_string(kFramesPerSecond);
  // "file:" keeps a name that starts with a dash or names a protocol a plain file.
  const std::string output = "file:" + path;
  const char* argv[] = {
      ffmpeg.c_str(), "-hide_banner", "-loglevel",  "error",   "-y",           "-f",   "rawvideo", "-pix_fmt",
      "rgb24",        "-s",           size.c_str(), "-r",      rate.c_str(),   "-i",   "-",        "-an",
      "-c:v",         "libx264",      "-pix_fmt",   "yuv420p", output.c_str(), nullptr};
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    error = std::string("cannot start ffmpeg: ") + std::strerror(errno);
    return nullptr;
  }
  if (child == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[0]);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // A failing encoder shows as a failed write, not as a signal that ends the run.
  signal(SIGPIPE, SIG_IGN);
  video->pipe_ = fds[1];
  video->encoder_ = child;
  return video;
}

VideoRecorder::~VideoRecorder() {
  std::string ignored;
  finish(ignored);
}

void VideoRecorder::after_cycle(double t, const Setpoint& setpoint, const ContactReading& contact) {
  // Frame k shows the cycle at k / 30 s: integer cycle counts, so that 2 s give 60 frames.
  const long cycle = std::lround(t / kCycle);
  if (finished_ || write_failed_ || cycle * kFramesPerSecond < frames_ * 1000) return;
  render(setpoint, contact);
}

void VideoRecorder::render(const Setpoint& setpoint, const ContactReading& contact) {
  Render& r = *render_;
  // mjv_updateScene reads the simulated state only.
  mjv_updateScene(arm_.model(), const_cast<mjData*>(arm_.data()), &r.option, nullptr, &r.camera, mjCAT_ALL, &r.scene);
  const mjtNum no_size[3] = {0.0, 0.0, 0.0};
  if (r.scene.ngeom < r.scene.maxgeom) {
    // The target: a small green ball at the desired tool centre point.
    mjvGeom* target = r.scene.geoms + r.scene.ngeom++;
    const mjtNum size[3] = {0.012, 0.012, 0.012};
    const mjtNum position[3] = {setpoint.pose_desired(0, 3), setpoint.pose_desired(1, 3), setpoint.pose_desired(2, 3)};
    const float green[4] = {0.1f, 0.85f, 0.2f, 0.8f};
    mjv_initGeom(target, mjGEOM_SPHERE, size, position, nullptr, green);
  }
  const double force = contact.wrench.head<3>().norm();
  if (force > 0.5 && r.scene.ngeom < r.scene.maxgeom) {
    // The force on the tool, 1 cm per newton. The tool and the wrist would hide an arrow from the
    // tool centre point: it starts 6 cm beside it, towards the camera across the force.
    constexpr double kMetresPerNewton = 0.01;
    constexpr double kBeside = 0.06;
    const Eigen::Map<const Eigen::Vector3d> tcp(arm_.data()->site_xpos + 3 * arm_.tool_site());
    const Eigen::Vector3d along = contact.wrench.head<3>() / force;
    const double az = r.camera.azimuth * kDegree;
    const double el = r.camera.elevation * kDegree;
    const Eigen::Vector3d forward(std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el));
    const Eigen::Vector3d to_camera =
        Eigen::Map<const Eigen::Vector3d>(r.camera.lookat) - r.camera.distance * forward - tcp;
    Eigen::Vector3d across = to_camera - to_camera.dot(along) * along;
    if (across.norm() < 1e-9) across = along.unitOrthogonal();
    const Eigen::Vector3d tail = tcp + kBeside * across.normalized();
    const Eigen::Vector3d head = tail + kMetresPerNewton * contact.wrench.head<3>();
    mjvGeom* arrow = r.scene.geoms + r.scene.ngeom++;
    const float red[4] = {0.9f, 0.1f, 0.1f, 1.0f};
    mjv_initGeom(arrow, mjGEOM_ARROW, no_size, nullptr, nullptr, red);
    mjv_makeConnector(arrow, mjGEOM_ARROW, 0.012, tail[0], tail[1], tail[2], head[0], head[1], head[2]);
  }
  const mjrRect viewport = {0, 0, width_, height_};
  mjr_render(viewport, &r.scene, &r.gl);
  mjr_readPixels(pixels_.data(), nullptr, viewport, &r.gl);
  // The renderer reads rows bottom-up; a video's frames go top-down.
  const std::size_t row = static_cast<std::size_t>(3 * width_);
  for (int y = 0; y < height_; ++y) {
    std::memcpy(frame_.data() + row * static_cast<std::size_t>(y),
                pixels_.data() + row * static_cast<std::size_t>(height_ - 1 - y), row);
  }
  std::size_t written = 0;
  while (written < frame_.size()) {
    const ssize_t n = write(pipe_, frame_.data() + written, frame_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed_ = true;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  ++frames_;
}

bool VideoRecorder::finish(std::string& error) {
  if (finished_) return true;
  finished_ = true;
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
  int status = 0;
  if (encoder_ > 0) {
    while (waitpid(encoder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  encoder_ = -1;
  if (write_failed_) {
    error = "ffmpeg stopped taking frames after " + std::to_string(frames_);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "ffmpeg failed (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return false;
  }
  return true;
}

}  // namespace halvorn_sim
