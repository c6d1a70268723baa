#ifndef DVM_TESTS_PROCESS_H_
#define DVM_TESTS_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// A fresh directory under /tmp for one test's files, removed with every
// file in it when destroyed. Not copyable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Where a child's standard input comes from.
enum class ChildInput { kNull, kFile, kPipe };

// How to start a child: argv[0] is the program's path (no search). It gets
// this process's environment, with each "NAME=value" of `environment` added
// or replacing the variable of that name. Standard output and error go to the
// two files, created or truncated (one file when both paths are the same).
struct ChildLaunch {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  ChildInput input = ChildInput::kNull;
  std::string inputPath;  // read when input is kFile
  std::string stdoutPath;
  std::string stderrPath;
};

// A child process (fork and exec). Owns the process and the write end of
// its input pipe; destruction kills (SIGKILL) and reaps it, and the kernel
// kills it should the thread that started it end first, so no child
// outlives its owner. Not copyable; use from the starting thread.
class ChildProcess {
 public:
  // Throws std::runtime_error when the child cannot be started.
  explicit ChildProcess(const ChildLaunch& launch);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `text` to the input pipe; false when there is no pipe or
  // the child no longer reads it (never raises SIGPIPE).
  bool write(const std::string& text);
  // Closes the input pipe, so the child sees end of input.
  void closeInput();

  // Sends `signal`; false when the child was already reaped.
  bool sendSignal(int signal);
  // True once the child has ended (reaps it without waiting).
  bool hasExited();
  // SIGKILL, then reaps. Safe to call more than once.
  void kill();
  // SIGTERM, waits up to `graceMs`, then SIGKILL. Returns the wait status.
  int stop(int graceMs);

  // Everything the child has written so far to standard output or error.
  std::string output() const;
  std::string errors() const;

  // Polls standard output until it holds `text` at or after byte `from`,
  // for at most `timeoutMs`. Gives up early once the child has ended.
  bool waitForOutput(const std::string& text, std::size_t from, int timeoutMs);
  // Polls standard output until `done` holds for all of it so far, for at
  // most `timeoutMs`. Gives up early once the child has ended.
  bool waitUntilOutput(const std::function<bool(const std::string&)>& done,
                       int timeoutMs);

 private:
  const std::string stdoutPath_;
  const std::string stderrPath_;
  pid_t pid_ = -1;
  int inputFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs `argv` to its end within `timeoutMs` (killed past it), standard
// input from /dev/null and both output streams into `output` when given;
// with `errors` too, standard error goes there instead. Returns the exit
// code, or -1 when it could not start, was killed or ran out of time.
int runCommand(const std::vector<std::string>& argv, int timeoutMs,
               std::string* output = nullptr, std::string* errors = nullptr);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Creates or truncates the file at `path` and writes `bytes` to it.
void writeFile(const std::string& path, const std::string& bytes);

#endif  // DVM_TESTS_PROCESS_H_
