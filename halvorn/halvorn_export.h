// Kept for hosts that include the export mark from its earlier place: the mark itself lives in
// common/, where every part of the library includes it.
#ifndef HALVORN_HALVORN_EXPORT_FORWARD_H
#define HALVORN_HALVORN_EXPORT_FORWARD_H

#include "common/halvorn_export.h"

#endif
