/*
 * Starts, feeds, watches and ends child processes, with small helpers for temporary folders and
 * whole files. The ChildProcess constructor builds what the child needs, forks, then waits on a
 * pipe until the child has executed its program or reported an errno. After that the output files
 * carry what the child says, and the waiting methods reread them while polling. The child's end is
 * recorded once in reaped_ and status_, by hasExited or kill, and whatever signals or waits looks
 * at reaped_ first. runCommand joins these pieces for a command run to its end.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;

void sleepPoll() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

// Where the child's three standard streams come from: an open descriptor,
// or a path opened in the child (descriptor -1).
struct StreamPlan {
  int fd = -1;
  const char* path = nullptr;
  int flags = 0;
};

// Runs in the child between fork and exec, so only async-signal-safe calls:
// dies with its parent, takes default signal handling, sets up the streams
// and executes. On failure writes errno to `errorFd` and exits.
[[noreturn]] void becomeChild(pid_t parent, char* const* args,
                              char* const* environment,
                              const StreamPlan (&streams)[3], int errorFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended before the prctl call would never trigger the death signal; a changed
  // parent pid reveals that case.
  if (getppid() != parent) _exit(127);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) {
    sigaction(signal, &byDefault, nullptr);
  }
  // Ignored signals and the signal mask both survive execve, so they are reset here or the program
  // would inherit the test's.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = streams[target].fd;
    if (fd < 0) fd = open(streams[target].path, streams[target].flags, 0644);
    if (fd < 0 || dup2(fd, target) < 0) break;
    // Runs only once all three streams are in place. execve returns only on failure, and the loop
    // then ends with errno still telling why.
    if (target == 2) execve(args[0], args, environment);
  }
  const int error = errno;
  ssize_t ignored = ::write(errorFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// This process's environment with `changes` ("NAME=value") applied.
std::vector<std::string> environmentWith(
    const std::vector<std::string>& changes) {
  // Variables that a change names are dropped and the changes appended: A=1 and B=2 with the
  // change A=3 give B=2, A=3.
  std::vector<std::string> result;
  const auto nameOf = [](const std::string& entry) {
    return entry.substr(0, entry.find('='));
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string current = *entry;
    bool replaced = false;
    for (const std::string& change : changes) {
      replaced = replaced || nameOf(change) == nameOf(current);
    }
    if (!replaced) result.push_back(current);
  }
  result.insert(result.end(), changes.begin(), changes.end());
  return result;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/dvm-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

ChildProcess::ChildProcess(const ChildLaunch& launch)
    : stdoutPath_(launch.stdoutPath), stderrPath_(launch.stderrPath) {
  if (launch.argv.empty()) throw std::runtime_error("no program to start");
  // The argument and environment arrays are built before the fork, since allocating memory in the
  // child is not async-signal-safe. They point into strings that must stay alive until then.
  std::vector<char*> args;
  for (const std::string& arg : launch.argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const std::vector<std::string> environment =
      environmentWith(launch.environment);
  std::vector<char*> variables;
  for (const std::string& variable : environment) {
    variables.push_back(const_cast<char*>(variable.c_str()));
  }
  variables.push_back(nullptr);

  int inputPipe[2] = {-1, -1};
  if (launch.input == ChildInput::kPipe && pipe2(inputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // Tells a failed start from a good one. A successful execve closes the child's write end through
  // O_CLOEXEC, so the parent reads end of file (0 bytes); a failure arrives as an errno value.
  int errorPipe[2] = {-1, -1};
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    if (inputPipe[0] >= 0) close(inputPipe[0]);
    if (inputPipe[1] >= 0) close(inputPipe[1]);
    throw std::runtime_error("pipe2 failed");
  }
  StreamPlan streams[3];
  streams[0].fd = inputPipe[0];
  streams[0].path = launch.input == ChildInput::kFile ? launch.inputPath.c_str()
                                                      : "/dev/null";
  streams[0].flags = O_RDONLY | O_CLOEXEC;
  streams[1].path = stdoutPath_.c_str();
  streams[1].flags = kOutputFlags;
  streams[2].path = stderrPath_.c_str();
  streams[2].flags = kOutputFlags;
  // Descriptor 1 is already the child's output file when stream 2 is set up, so both share one
  // file offset. Opening the path twice would let the streams overwrite each other.
  if (stderrPath_ == stdoutPath_) streams[2].fd = 1;

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    becomeChild(parent, args.data(), variables.data(), streams, errorPipe[1]);
  }
  // The parent's own copy of the write end must go first, or the read below would never see end of
  // file.
  close(errorPipe[1]);
  if (inputPipe[0] >= 0) close(inputPipe[0]);
  inputFd_ = inputPipe[1];
  int childError = 0;
  ssize_t got = -1;
  if (pid_ > 0) {
    do {
      got = read(errorPipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
  }
  close(errorPipe[0]);
  if (pid_ < 0 || got > 0) {
    // The destructor does not run when a constructor throws, so the pipe is closed and the failed
    // child reaped by hand.
    closeInput();
    kill();
    throw std::runtime_error("cannot start " + launch.argv[0] + ": " +
                             std::strerror(pid_ < 0 ? errno : childError));
  }
}

ChildProcess::~ChildProcess() {
  closeInput();
  kill();
}

bool ChildProcess::write(const std::string& text) {
  if (inputFd_ < 0) return false;
  // SIGPIPE stays blocked on this thread while writing; one raised by a
  // closed pipe is taken back before the mask is restored.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(inputFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ok && errno == EPIPE) {
    // A zero timeout only collects a SIGPIPE that is already pending; it does not wait for one.
    const timespec zero = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ChildProcess::closeInput() {
  if (inputFd_ >= 0) close(inputFd_);
  inputFd_ = -1;
}

bool ChildProcess::sendSignal(int signal) {
  // A reaped pid may be reused by an unrelated process, and kill with pid -1 would address every
  // process it may signal.
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, signal) == 0;
}

bool ChildProcess::hasExited() {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  // WNOHANG yields 0 while the child still runs, which leaves reaped_ false.
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // A stopped child ends on SIGKILL too, so this wait is short.
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

int ChildProcess::stop(int graceMs) {
  if (!reaped_) {
    sendSignal(SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    while (!hasExited() && Clock::now() < deadline) sleepPoll();
    // Does nothing if hasExited has just reaped the child, so status_ keeps the child's own ending
    // rather than a SIGKILL.
    kill();
  }
  return status_;
}

std::string ChildProcess::output() const { return readFile(stdoutPath_); }

std::string ChildProcess::errors() const { return readFile(stderrPath_); }

bool ChildProcess::waitForOutput(const std::string& text, std::size_t from,
                                 int timeoutMs) {
  return waitUntilOutput(
      [&](const std::string& written) {
        return written.find(text, from) != std::string::npos;
      },
      timeoutMs);
}

bool ChildProcess::waitUntilOutput(
    const std::function<bool(const std::string&)>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // The exit is checked before the output is read, so the final read includes whatever the child
    // wrote before ending. In the other order, text written between the two steps could be missed.
    const bool ended = hasExited();
    if (done(output())) return true;
    if (ended || Clock::now() >= deadline) return false;
    sleepPoll();
  }
}

int runCommand(const std::vector<std::string>& argv, int timeoutMs,
               std::string* output, std::string* errors) {
  TempDir dir;
  ChildLaunch launch;
  launch.argv = argv;
  launch.stdoutPath = dir.file("out");
  launch.stderrPath = errors != nullptr ? dir.file("err") : launch.stdoutPath;
  int status = 0;
  try {
    ChildProcess child(launch);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!child.hasExited() && Clock::now() < deadline) sleepPoll();
    // Asked again because the loop may have stopped at the deadline. Output is still collected
    // after a timeout, before -1 is returned.
    const bool inTime = child.hasExited();
    status = child.stop(0);
    if (output != nullptr) *output = child.output();
    if (errors != nullptr) *errors = child.errors();
    if (!inTime) return -1;
  } catch (const std::runtime_error& e) {
    // A failed start leaves no output, so the exception's text goes where the caller would look
    // for errors.
    std::string* const why = errors != nullptr ? errors : output;
    if (why != nullptr) *why = e.what();
    return -1;
  }
  // An exit with code 3 gives 3, while death by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty or unopened file's buffer adds no characters and sets the fail state of
  // `text`, but str() still returns the empty string.
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream's destructor flushes and closes the file, before the function returns to its
  // caller.
  out << bytes;
}
