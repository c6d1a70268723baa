#ifndef DVM_SERVICE_TEST_HTTP_H_
#define DVM_SERVICE_TEST_HTTP_H_

#include <string>

#include "tests/test_http.h"

// The value of the sample whose name and labels are exactly `series` (e.g.
// dvm_sales_total{item="01"}) in a text exposition; empty when absent.
std::string sampleOf(const std::string& exposition, const std::string& series);

#endif  // DVM_SERVICE_TEST_HTTP_H_
