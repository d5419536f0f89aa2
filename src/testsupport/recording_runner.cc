#include "testsupport/recording_runner.h"

namespace opds::testing {

Status RecordingRunner::Run(const Argv& argv, std::string* output) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    runs_.push_back(argv);
    handler = handler_;
    cv_.notify_all();
  }
  if (output != nullptr) output->clear();
  if (!handler) return Ok();
  return handler(argv, output);
}

void RecordingRunner::Answer(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<Argv> RecordingRunner::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void RecordingRunner::Reset() {
  std::lock_guard lock(mu_);
  runs_.clear();
}

bool RecordingRunner::WaitFor(const std::function<bool(const std::vector<Argv>&)>& pred) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return pred(runs_); });
}

std::shared_ptr<ProcessRunner> ArgsRunner(std::function<Status(const Argv& args)> fn) {
  return std::make_shared<RecordingRunner>(
      [fn = std::move(fn)](const Argv& argv, std::string*) -> Status {
        return fn(Argv(argv.begin() + 1, argv.end()));
      });
}

}  // namespace opds::testing
