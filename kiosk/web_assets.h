#ifndef DVM_KIOSK_WEB_ASSETS_H_
#define DVM_KIOSK_WEB_ASSETS_H_

#include <string_view>

// One file of the kiosk page (kiosk/web/), built into the program so that
// the page always matches the node that serves it.
struct WebAsset {
  std::string_view path;  // as requested, "/" for the page itself
  std::string_view contentType;
  std::string_view body;
};

// The asset served at `path`, or null.
const WebAsset* findWebAsset(std::string_view path);

#endif  // DVM_KIOSK_WEB_ASSETS_H_
