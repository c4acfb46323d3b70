// The console services in a browser tab: the page's terminal widget is the
// screen, WebAudio the speaker, and the page's in-memory files the disk.
//
// The program runs on a thread of its own (a worker), so that waiting for a
// key blocks it as it does on a terminal while the page stays live. The
// page's thread only hands over the bytes the terminal widget encodes for a
// key; a recording thread decodes them and records the presses, so a
// trapped key is noted when it is typed, whatever the program is doing.
#pragma once

#include <memory>

#include "services/console.h"

namespace mkd {

class BrowserHost {
 public:
  BrowserHost();
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  Console& Services();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mkd

// Called by the page, on its own thread, with the bytes the terminal widget
// gives for what was typed or pasted. Keys typed before the program is up are
// kept for it.
extern "C" void mkd_web_input(const char* bytes, int length);

// The ring the screen's bytes come through (web/page.js reads it); asked for
// by the page before the program starts.
extern "C" void* mkd_web_output();
