// The launcher's side of a system program's job: it runs as the player and hands the system program the job
// and a folder, nothing else (a development build: also its places, as overrides).

#include "system/system_job_request.h"

#include <utility>
#include <vector>

#include "base/text_path.h"
#include "log/log.h"
#include "platform/platform.h"

namespace varnok {
namespace {

// The system program's command line after its name.
std::vector<std::string> jobArguments(const platform::Folders& folders, std::string_view job,
                                      const std::string& folder) {
  std::vector<std::string> args{std::string(job), folder};
#ifdef VARNOK_TEST_HOOKS
  // A development build's launcher finds its places through its environment; the system program never reads
  // one, so it is told them.
  args.push_back("--program-data=" + toText(folders.programDataRoot()));
  args.push_back("--system-folder=" + toText(folders.systemFolder()));
  for (std::string& word : platform::systemProgramOverrides(folders)) args.push_back(std::move(word));
#else
  (void)folders;
#endif
  return args;
}

// The reason a failed job gave: the last line it wrote.
std::string lastLine(const std::string& output) {
  std::string text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
}

}  // namespace

Result<SystemJobOutcome> runSystemJob(platform::Platform& platform, std::string_view job, const std::string& folder) {
  auto self = platform.processes.executablePath();
  if (!self) return fail(Error::wrap("не найти системную программу", self.error()));
  const std::filesystem::path program = self->parent_path() / platform::systemProgramFileName();
  auto ran = platform.processes.runElevated(program, jobArguments(platform.folders, job, folder));
  if (!ran) return fail(ran.error());
  if (!ran->output.empty()) logf("varnok-system: {}", ran->output);
  SystemJobOutcome outcome;
  outcome.exitCode = ran->exitCode;
  if (ran->declined)
    outcome.end = SystemJobOutcome::End::declined;
  else if (ran->exitCode != 0)
    outcome.end = SystemJobOutcome::End::failed;
  if (outcome.end == SystemJobOutcome::End::failed) outcome.reason = lastLine(ran->output);
  return outcome;
}

}  // namespace varnok
