#pragma once

class QEvent;
class QObject;
class QWidget;

// Whether `input`, on its way to `receiver` while a run holds the window,
// is the result list's: the wheel over it, its scroll bars, a click on a
// line, and the keys that move through the lines while it has the focus.
// The run lets that through so that the lines listed so far can be looked
// through; the rest of the form stays locked.
bool list_takes_input(const QWidget* list, QObject* receiver, QEvent* input);
