/*
 * tsm_navigate.h: one navigation step from the controller: valuator 0
 * turns, valuator 1 travels along direction 23 (each only beyond 0.2 either
 * way), travel never takes display point 29 below display point 1, and the
 * navigation goes into the given DCS.
 */
#ifndef TSM_NAVIGATE_H
#define TSM_NAVIGATE_H

#include "pf.h"

/* The turn made so far (2 per unit of valuator 0 per frame). */
extern float g_tsmCurrentPeldTurn;

void tsmNavigate(pfDCS *dcs);

#endif
