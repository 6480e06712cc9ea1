#pragma once

// On Windows, a GUI program started from a console (cmd, PowerShell) has no
// standard error of its own: this attaches to the parent's console so that
// the failure trace still reaches it. Started from Explorer, or with
// standard error redirected, nothing changes. Does nothing elsewhere.
void attach_parent_console();
