/*
 * tsm_main.h: the viewer's frame loop and the placement of the text DCS.
 */
#ifndef TSM_MAIN_H
#define TSM_MAIN_H

#include "pf.h"

/* For the rest of the viewer; zero at start, unused here. */
extern pfVec3 position;
extern pfVec3 velocity;
extern int max;
extern int ktime;
extern int count;
extern int text;
extern int textDCS;
extern int fnt;

/* Runs frames until the exit key (44) is down, then shuts the viewer
 * down: saves the models' states, ends the avatars, halts the display,
 * ends the scene-graph library. */
void tsmMainLoop();
/* Puts the text DCS 2.5 beyond display point 1 on the second axis. */
void displayText();

#endif
