// qvbench --frames: the camera shape. N sources post paced frames at 30 a
// second, each from its stream's Read call thread, to three receivers of
// every frame, through a real Core. Per frame size it reports the frames
// posted and delivered (a lost frame fails the run) and the core's processor
// time per frame, beside one copy of a frame of that size (cold and hot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FramesSettings {
  std::vector<int> sources = {16, 32};  // per frame size, or one for all
  std::vector<uint32_t> frameBytes = {204800, 1048576};
  double seconds = 5;  // measured, per frame size
  int fps = 30;
  size_t coldRegion = 256u << 20;  // the cold copies' source region
  bool csv = false;
  bool pin = false;  // every thread on the first processor
};

// Runs every frame size in turn and prints the table (or CSV). False when a
// frame was lost, damaged or refused, or a run could not be set up.
bool RunFrames(const FramesSettings& settings);
