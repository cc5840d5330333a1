// Test double of the driver's operations: scripted results, and a record of the calls, the
// states they received, the log records and the console transcript. Single-threaded tests.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "main/installer/agent_log.h"
#include "main/installer/installer_run.h"

namespace orvex {

// Scripts the answers of the driver's operations and records what the driver did with them. A test
// fills in the scripted fields, hands Ops() to a run and then inspects the recorded fields. The
// callables returned by Ops() capture `this` and read the scripts when they are called, so the
// object must stay at its address and outlive the run. Operations that count as steps go through
// Call(), while logging, console output and input reads are kept apart in their own records.
class FakeInstaller {
 public:
  struct Record {
    uint32_t level;
    std::string message;
    std::string module;
    AgentState state;
  };

  static inline const std::string kId = "9c0b7a2f1e4d3c5b6a7f8e9d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b";
  /// Marks a read of standard input in the transcript.
  static inline const std::string kRead = "<read>";

  // Scripted results.
  bool admin = true;
  ConnectivityResult connectivity;
  Result<AgentState> stored = Fail("open /opt/orvexagent/etc/.machine_state: no such file or directory");
  std::deque<Result<std::string>> input;  // lines for read_line; none left: "EOF"
  Result<std::string> machine_id = kId;
  Result<std::string> host = std::string("web01");
  Status paths;
  Status enrolment;
  std::deque<Status> commits;  // results of successive commits; none left: success
  Status setup;
  Result<Activation> activated = Activation{};
  Result<std::string> first_update = std::string("updater said hi\n");

  // What happened.
  std::vector<std::string> calls;
  std::map<std::string, std::vector<AgentState>> states;  // per operation, in call order
  std::vector<Record> records;
  std::string transcript;
  // Gets one flag per read, including reads that then fail, in the order of the reads.
  std::vector<bool> secret_reads;
  std::string otp_sent;

  InstallerOps Ops() {
    InstallerOps ops;
    // The comma operator records the call first and then yields the scripted value, so a step that
    // is scripted to fail still appears in `calls`. The value is returned as a copy, so a repeated
    // call gets the same answer.
    ops.is_root = [this] { return Call("is_root"), admin; };
    ops.connectivity_check = [this] { return Call("connectivity_check"), connectivity; };
    ops.load_state = [this] { return Call("load_state"), stored; };
    ops.machine_entropy = [this] { return Call("machine_entropy"), machine_id; };
    ops.hostname = [this] { return Call("hostname"), host; };
    ops.create_paths = [this] { return Call("create_paths"), paths; };
    ops.enroll_machine = [this](const AgentState& s, std::string_view otp) {
      otp_sent = otp;
      return Call("enroll_machine", s), enrolment;
    };
    ops.commit_state = [this](const AgentState& s) {
      // Recorded before the queue is looked at, so a failing commit leaves its state in `states`
      // too.
      Call("commit_state", s);
      if (commits.empty()) return Status{};
      // The result is copied out before the pop, which destroys the queue's front element. With
      // `commits = {Status{}, broken}` the first write succeeds, the second fails and a third
      // would succeed again.
      Status next = commits.front();
      commits.pop_front();
      return next;
    };
    ops.setup_update = [this](const AgentState& s) { return Call("setup_update", s), setup; };
    ops.check_activation = [this](const AgentState& s, std::string_view) {
      return Call("check_activation", s), activated;
    };
    ops.first_update = [this](const AgentState& s) { return Call("first_update", s), first_update; };
    ops.log = [this](uint32_t level, std::string_view message, std::string_view module, AgentState state) {
      // Stored before the throw below, otherwise the fatal record that ended a run would be
      // missing from `records`. The state arrives by value, so later changes to the run's state do
      // not alter it.
      records.push_back({level, std::string(message), std::string(module), state});
      // Keeps the contract of the log operation: level 0 does not return to the caller.
      if (level == 0) throw SafetyPanic(message);
    };
    ops.write_stdout = [this](std::string_view text) { transcript += text; };
    ops.read_line = [this](bool secret) -> Result<std::string> {
      // The marker goes in before the result is chosen, so a read that ends in an error shows up
      // in the transcript as well.
      transcript += kRead;
      secret_reads.push_back(secret);
      if (input.empty()) return Fail("EOF");
      auto line = input.front();
      input.pop_front();
      return line;
    };
    return ops;
  }

  /// Messages of the records, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }

 private:
  // Operations without a state argument record a default AgentState, which keeps the list for a
  // name in `states` as long as the number of its calls.
  void Call(const std::string& name, const AgentState& state = {}) {
    calls.push_back(name);
    states[name].push_back(state);
  }
};

}  // namespace orvex
