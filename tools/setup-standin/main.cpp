// vellarena-setup-standin: stands in for the platform's silent setup program.
//
//   <setup file> /S /NCRC /L=<language> [/NRUN=1] [/MLNK=1] [/MARN=1] /D=<folder>
//
// It writes its progress (0 to 100) into "<temp folder>/<its file name>.log" while it
// works, installs "Platform.exe" and "Launcher.exe" (scripts that record how they were
// started into "<program>.launched" beside them), "uninst.exe" and the folder
// config/platform, records its own arguments in "setup-switches.txt", and writes its
// uninstall entry into the registry store. Everything after "/D=" is the folder, spaces
// included, as the real setup reads it.
//
// Environment: VELLARENA_STANDIN_EXIT  exit code (default 0)
//              VELLARENA_STANDIN_STEP_MS  pause between progress steps (default 100)
//              VELLARENA_STANDIN_NAME  display name of the uninstall entry ("vellarena")
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "system/registry.h"
#include "system/registry_store.h"
#include "util/file_util.h"
#include "util/xdg_dirs.h"

namespace fs = std::filesystem;
using namespace vellarena;

namespace {

const char kRecorder[] =
    "#!/bin/sh\n"
    "# Stands in for the installed program: records how it was started.\n"
    "printf '%s\\n' \"$0\" \"$@\" > \"$0.launched\"\n";

int EnvNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

bool WriteProgram(const fs::path& path, const std::string& text) {
  return WriteFileAtomically(path.string(), text, 0755);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("/D=", 0) == 0) {
      folder = args[i].substr(3);
      for (size_t j = i + 1; j < args.size(); ++j) folder += " " + args[j];
      break;
    }
  }
  if (folder.empty()) folder = HomeFolder() + "/vellarena";

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  // Without a temp folder there is no progress file (never one in the current folder).
  const bool hasTemp = !ec;
  const fs::path progress = temp / (fs::path(argv[0]).filename().string() + ".log");
  const auto report = [&](int percent) {
    if (hasTemp) WriteFileAtomically(progress.string(), std::to_string(percent));
  };
  const auto step = std::chrono::milliseconds(EnvNumber("VELLARENA_STANDIN_STEP_MS", 100));

  report(0);
  fs::create_directories(fs::path(folder) / "config" / "platform", ec);
  std::ofstream(fs::path(folder) / "setup-switches.txt", std::ios::trunc) << [&] {
    std::string lines;
    for (const auto& a : args) lines += a + "\n";
    return lines;
  }();
  for (int percent = 10; percent <= 90; percent += 10) {
    std::this_thread::sleep_for(step);
    report(percent);
  }
  const bool installed = WriteProgram(fs::path(folder) / "Platform.exe", kRecorder) &&
                         WriteProgram(fs::path(folder) / "Launcher.exe", kRecorder) &&
                         WriteProgram(fs::path(folder) / "uninst.exe", "#!/bin/sh\nexit 0\n");
  const char* name = std::getenv("VELLARENA_STANDIN_NAME");
  const std::string displayName = name && *name ? name : "vellarena";
  RegistryStore().SetValues(RegistryRoot::kLocalMachine,
                            std::string(kUninstallKey) + "\\" + displayName,
                            {{"DisplayName", displayName},
                             {"DisplayVersion", "2.0.51.23078"},
                             {"InstallLocation", folder},
                             {"UninstallString", (fs::path(folder) / "uninst.exe").string()}});
  std::this_thread::sleep_for(step);
  report(100);
  if (!installed) {
    std::cerr << "setup stand-in: cannot install into " << folder << std::endl;
    return 1;
  }
  return EnvNumber("VELLARENA_STANDIN_EXIT", 0);
}
