#pragma once
// qm-host panel: the plug-in's editor in a real X11 window, saved as a PNG.

int runPanel(int argc, char** argv);
