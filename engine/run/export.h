// Marks the plug-in's exported factory functions: plain C symbols with
// default visibility (everything else in the plug-in is hidden).
#pragma once

#define FSD_EXPORT extern "C" __attribute__((visibility("default")))
