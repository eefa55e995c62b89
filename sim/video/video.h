// A video of a batch run on the MuJoCo arm: frames rendered offscreen with MuJoCo's renderer
// through EGL, between the run's cycles, piped as raw RGB into ffmpeg.
//
// The video room: a MuJoCo run rendered as a batch run's observer. It uses the physics and batch
// rooms (and what they bring: task, realtime, report).
#ifndef HALVORN_SIM_VIDEO_H
#define HALVORN_SIM_VIDEO_H

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/batch/host.h"
#include "sim/physics/mujoco_arm.h"

namespace halvorn_sim {

class VideoRecorder : public CycleObserver {
 public:
  static constexpr int kFramesPerSecond = 30;  // of simulated time

  // Sets up the offscreen context and starts ffmpeg writing `path`; empty with `error` set (one
  // line) when EGL, the renderer or ffmpeg is not there.
  static std::unique_ptr<VideoRecorder> open(const std::string& path, MujocoArm& arm, std::string& error,
                                             int width = 640, int height = 480);
  ~VideoRecorder() override;
  VideoRecorder(const VideoRecorder&) = delete;
  VideoRecorder& operator=(const VideoRecorder&) = delete;

  // Renders a frame whenever the run's clock passes the next frame time: the arm, the scene, the
  // target as a small green ball and the contact force on the tool as an arrow.
  void after_cycle(double t, const Setpoint& setpoint, const ContactReading& contact) override;
  // Ends the stream and waits for ffmpeg; false with `error` set when a frame or the encoder failed.
  bool finish(std::string& error);
  long frames() const { return frames_; }

 private:
  struct Render;  // the EGL and MuJoCo rendering state
  VideoRecorder(MujocoArm& arm, int width, int height);
  void render(const Setpoint& setpoint, const ContactReading& contact);

  MujocoArm& arm_;
  int width_;
  int height_;
  std::unique_ptr<Render> render_;
  std::vector<unsigned char> pixels_;  // bottom-up, as the renderer reads them
  std::vector<unsigned char> frame_;   // top-down, as ffmpeg takes them
  int pipe_ = -1;                      // ffmpeg's standard input
  pid_t encoder_ = -1;
  long frames_ = 0;
  bool write_failed_ = false;
  bool finished_ = false;
};

}  // namespace halvorn_sim

#endif
