// The parts of running processes that are the same on every system.
#include <system_error>

#include "tarn/platform/process.h"

namespace tarn::platform {

CapturedRun runCaptured(const ProcessSpec& spec, std::size_t keep,
                        const std::function<void(const std::shared_ptr<Process>&)>& started) {
  ProcessSpec merged = spec;
  merged.output = OutputMode::merged;
  auto process = Process::start(merged);
  if (started) started(process);
  auto reader = process->takeOutput();
  CapturedRun run;
  char buffer[65536];
  try {
    while (std::size_t n = reader->read(buffer, sizeof buffer)) {
      run.output.append(buffer, n);
      if (run.output.size() > 2 * keep) run.output.erase(0, run.output.size() - keep);
    }
  } catch (const std::system_error&) {
    // A broken pipe ends the capture; the exit status still decides.
  }
  if (run.output.size() > keep) run.output.erase(0, run.output.size() - keep);
  run.exit = process->wait();
  return run;
}

}  // namespace tarn::platform
