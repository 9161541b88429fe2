/*
 * peld.h: the immersive-display library PELD of the headless layer.
 *
 * The display has tracked points and direction vectors named by
 * identifier, a controller with valuators, a keyboard, and a navigation
 * transform (heading, pitch and roll in degrees, and a translation) that
 * pfPELDDCSNavTransform puts into a DCS.  Positions and orientations are
 * the same in display and scene-graph coordinates.  The inputs come from
 * the display script (pfHeadless.h): pfPELDPreFrame moves to its next
 * entry, which holds until the next pre-frame.
 */
#ifndef PELD_H
#define PELD_H

class pfChannel;
class pfDCS;

enum { PELD_MAX_VALUATORS = 4 };

/* The controller as the display library last read it (read only). */
struct PELD_CONTROLLER_ST {
    float valuator[PELD_MAX_VALUATORS];
    int num_valuators;
};

/* Far clipping distance; set before pfInit. */
extern float PELDFar;
/* Never null. */
extern PELD_CONTROLLER_ST *PELDController;

/* Reads the display configuration from the command line (argc may be
 * null); called after pfInit, before pfConfig. */
void pfPELDConfig(int *argc, char **argv, char **appDefaults);
/* Creates the display channels, the master channel among them; after
 * pfConfig. */
void pfPELDInitChannels();
/* The master channel, or null before pfPELDInitChannels. */
pfChannel *pfPELDMasterChan();
void pfPELDPreFrame();
void pfPELDPostFrame();

/* Position of tracked point id in display coordinates, into out[3]. */
void PELDGetPosition(int id, float *out);
/* Position and orientation (x, y, z rotations in degrees) of tracked
 * point id in scene-graph coordinates, into out[3]. */
void pfPELDGetPosition(int id, float *out);
void pfPELDGetOrientation(int id, float *out);
/* Direction vector id, into out[3]. */
void PELDGetVector(int id, float *out);

/* Rotates the navigation by angle degrees about axis 'x', 'y' or 'z'
 * (pitch, roll, heading); other letters are ignored. */
void PELDNavRot(float angle, char axis);
void PELDNavTranslate(float x, float y, float z);
/* Puts the current navigation into dcs (null is ignored). */
void pfPELDDCSNavTransform(pfDCS *dcs);

/* Non-zero while keyboard key is down. */
int PELDgetbutton(int key);
/* Stops the display. */
void PELDHalt();

#endif
