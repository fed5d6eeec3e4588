// The engine's version text for start-up and path-creation log lines; a build may pass its own
// (for example the source revision) with -DKVT_COMMIT_ID="...".
#pragma once

#ifndef KVT_COMMIT_ID
#define KVT_COMMIT_ID "unknown"
#endif
