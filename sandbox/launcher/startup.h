// Process start-up shared by the sandbox programs quor-sbx and quor-canary.
//
// Both programs hand descriptors 0 to 2 on to children and rely on every
// descriptor number they open being 3 or above, so each of 0, 1 and 2 that
// is closed at start is first opened on /dev/null. SIGPIPE is ignored so a
// closed reader shows up as an EPIPE error, never as a silent death.
// Call once, first thing in main, before any other thread exists.
#pragma once

namespace zelm::sbx {

// Opens each closed descriptor among 0, 1 and 2 on /dev/null and ignores
// SIGPIPE. Aborts the process when /dev/null cannot be opened.
void prepare_process();

}  // namespace zelm::sbx
