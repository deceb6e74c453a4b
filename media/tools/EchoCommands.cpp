#include "EchoCommands.h"

#include "EchoSim.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace MediaTool {

namespace {

int EchoUsage(const std::string& problem) {
  std::fprintf(stderr, "tarvo-media: %s\nusage: tarvo-media echo-sim --delay MS --erl DB [--canceller es|lec|aec]\n",
               problem.c_str());
  return 2;
}

bool WholeNumber(const char* text, double min, double max, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!text[0] || *end || !(v >= min && v <= max)) return false;
  *value = v;
  return true;
}

}  // namespace

int EchoSimCommand(int argc, char** argv) {
  EchoSim::Config config;
  bool haveDelay = false, haveErl = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return EchoUsage("option " + option + " needs a value");
    const char* value = argv[++i];
    double v = 0;
    if (option == "--delay" && WholeNumber(value, 0, 1000, &v)) {
      config.delayMs = static_cast<int>(v);
      haveDelay = true;
    } else if (option == "--erl" && WholeNumber(value, 0, 60, &v)) {
      config.erlDb = v;
      haveErl = true;
    } else if (option == "--canceller" && std::string(value) == "es") {
      config.unit = EchoSim::Unit::Suppressor;
    } else if (option == "--canceller" && std::string(value) == "lec") {
      config.unit = EchoSim::Unit::LineCanceller;
    } else if (option == "--canceller" && std::string(value) == "aec") {
      config.unit = EchoSim::Unit::AcousticCanceller;
    } else {
      return EchoUsage("bad option or value: " + option + " " + value);
    }
  }
  if (!haveDelay || !haveErl) return EchoUsage("echo-sim needs --delay and --erl");
  const auto& far = EchoSim::FarSpeech();
  if (far.empty()) {
    std::fprintf(stderr, "tarvo-media: echo-sim makes its speech with espeak-ng and sox; one of them failed\n");
    return 1;
  }
  const bool suppressor = config.unit == EchoSim::Unit::Suppressor;
  const EchoSim::Result r = EchoSim::Run(config, far, suppressor ? EchoSim::NearSpeech() : std::vector<int16_t>());
  std::printf("echo-sim: delay-found %d samples confirmed-after %d ms %s %.1f dB\n", r.delayFound, r.confirmedAfterMs,
              suppressor ? "attenuation" : "ERLE", r.attenuationDb);
  return 0;
}

}  // namespace MediaTool
