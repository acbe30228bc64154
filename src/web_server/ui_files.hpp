#pragma once
// The launcher page and the files it loads: built into the program from src/web_server/ui/ at build time
// (cmake/embed_files.cmake), served from memory.

#include "platform/embedded.hpp"

namespace velmora::web_server {

extern const embedded::Tree WEB_UI_FILES;

}  // namespace velmora::web_server
