/*
 * tsm_navigate.cpp: turning and travel from the controller's valuators.
 */
#include "tsm_navigate.h"

#include "peld.h"

#include <cmath>

float g_tsmCurrentPeldTurn = 0.0f;

/* Valuators within this of 0, either way, do nothing. */
static const float DEAD_ZONE = 0.2f;

void tsmNavigate(pfDCS *dcs)
{
    float x = PELDController->valuator[0];
    float y = PELDController->valuator[1];
    if (fabsf(x) > DEAD_ZONE) {
        PELDNavRot(-2.0f * x, 'z');
        g_tsmCurrentPeldTurn += 2.0f * x;
    }
    if (fabsf(y) > DEAD_ZONE) {
        float v[3];
        PELDGetVector(23, v);
        PELDNavTranslate(v[0] * y, v[1] * y, v[2] * y);
        float a[3], b[3];
        PELDGetPosition(29, a);
        PELDGetPosition(1, b);
        float d = a[2] - b[2];
        if (d < 0.0f)
            PELDNavTranslate(0.0f, 0.0f, -d);
    }
    pfPELDDCSNavTransform(dcs);
}
