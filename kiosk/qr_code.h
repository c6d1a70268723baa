#ifndef DVM_KIOSK_QR_CODE_H_
#define DVM_KIOSK_QR_CODE_H_

#include <string>
#include <vector>

// A QR symbol as rows of modules, '1' dark and '0' light, without the quiet
// zone; empty when the text cannot be encoded. Any thread.
std::vector<std::string> qrModules(const std::string& text);

#endif  // DVM_KIOSK_QR_CODE_H_
