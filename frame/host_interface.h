// The frame's view of the host: the VornSystem classes and the archive.
#pragma once

#include "CArchive.h"
#include "VornSystem.h"
#include "vorn_tags.h"

// Marks the two classes each plug-in library exports; everything else stays inside it.
#define VORN_EXPORT __attribute__((visibility("default")))
