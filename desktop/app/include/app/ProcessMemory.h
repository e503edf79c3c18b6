// What DeskConsole's processes hold beyond their work: the program runs the runtime, its plug-ins
// and the window in one process with some seventy threads, most of them idle after the start, and
// WebKit's web process runs the pages.
#pragma once

// Caps the C library's malloc arenas. Left alone it gives nearly every thread that allocates an
// arena of its own (up to eight per core), each keeping the free memory of its thread's start-up
// work. Call first thing, before any thread starts.
void LimitMallocArenas();

// Hands the free memory of every malloc arena back to the system; once the start-up work is done.
void ReturnFreeHeap();

// The pages' script engine (JavaScriptCore in WebKit's web process, which takes its options from
// the environment the process starts with): the pages are forms and lists whose scripts run
// briefly, so the engine interprets them, without its compilers' code and threads, and marks its
// heap on one thread. Options set by the user stay as they are. Call first thing, before any thread
// starts (it changes the environment).
void LimitPageScriptEngine();

// Once the pages' web process runs: the options leave the environment again, so that the programs
// started later (an address the user opens in a browser) run with their own. A web process WebKit
// starts after this one (after a crash) runs with the engine's defaults.
void EndPageScriptEngineLimits();
