#pragma once
// What the whole Qt application shares, whichever window runs: the pictures, the guard
// around a handler, the hook that lets the workers' log hand-offs run.
#include <functional>

class QWidget;

// Runs one window handler. An exception it lets out goes no further than here: its message
// is shown in a box over parent, and the event loop carries on.
void GuardHandler(QWidget* parent, const std::function<void()>& handler);

// Registers the icon and the pictures; the forms call it themselves.
void InitAppResources();

// Lets the workers' log hand-offs run whatever event loop is spinning (a modal dialog's
// included). Call once on the user-interface thread, after SetMainThread().
void InstallSyncWakeHook();
