#ifndef DVM_TESTS_STATE_FAULTS_H_
#define DVM_TESTS_STATE_FAULTS_H_

#include <memory>
#include <string>

#include "core/state_store.h"

// A state file at `path`, created when missing; throws std::runtime_error
// with the store's reason when it cannot be opened.
std::unique_ptr<StateStore> openStateFile(const std::string& path);

// Makes every write of the file at `path` that fires `when` (an SQLite
// trigger time and event, such as "BEFORE INSERT ON sales") fail, through a
// second connection, as a full or broken disk would. Throws on failure.
void refuseStateWrites(const std::string& path, const std::string& when);

#endif  // DVM_TESTS_STATE_FAULTS_H_
