/*
 * pf.h: the headless scene-graph layer: its classes, its start-up and
 * frame calls, the file search path and the loaders.
 *
 * Loaders find files through the search path (colon-separated
 * directories, an empty entry standing for the working directory; with no
 * path set, a relative name is taken from the working directory).  A model
 * load succeeds when the file exists as a regular file; its content is not
 * read, and the model is a new group named with the name as given.
 */
#ifndef PF_H
#define PF_H

#include "pfBox.h"
#include "pfChannel.h"
#include "pfDCS.h"
#include "pfFont.h"
#include "pfGeoState.h"
#include "pfGroup.h"
#include "pfLightSource.h"
#include "pfMemory.h"
#include "pfNode.h"
#include "pfObject.h"
#include "pfSCS.h"
#include "pfScene.h"
#include "pfString.h"
#include "pfText.h"
#include "pfTraverser.h"
#include "pfType.h"
#include "pfUpdatable.h"
#include "pfVec3.h"

/* Starts the layer and registers its class types; 1. */
int pfInit();
/* Configures the frame processes (one, here); 1. */
int pfConfig();
/* Waits for the next frame boundary. */
int pfSync();
/* Runs the application traversal over every channel's scene; 1. */
int pfFrame();
/* Ends the layer.  The headless layer returns (the process goes on, so
 * that a test may inspect what happened). */
void pfExit();

/* Sets the search path (null: none). */
void pfFilePath(const char *path);
/* The search path, or null when none is set. */
const char *pfGetFilePath();
/* The first readable regular file that name resolves to through the
 * search path, written into found (size bytes); 1 when found, else 0. */
int pfFindFile(const char *name, char *found, int size);

/* A model loaded from name, or null when no file is found. */
pfNode *pfdLoadFile(const char *name);
/* A font of the given name and style (headless fonts have fixed metrics
 * and need no file); null only for a null name. */
pfFont *pfdLoadFont_type1(const char *name, int style);

#endif
