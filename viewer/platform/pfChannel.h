/*
 * pfChannel.h: a display channel of the headless scene graph.  Every
 * channel is listed from construction until it is deleted or the layer is
 * reset (pfHeadlessReset); pfFrame runs the application traversal over
 * the scene of each listed channel.
 */
#ifndef PFCHANNEL_H
#define PFCHANNEL_H

#include "pfObject.h"
#include "pfScene.h"

class pfChannel : public pfObject {
public:
    pfChannel();
    ~pfChannel() override;
    static void init();
    static pfType *getClassType() { return classType_; }

    /* The scene drawn by the channel (not owned). */
    void setScene(pfScene *scene) { scene_ = scene; }
    pfScene *getScene() const { return scene_; }

private:
    static pfType *classType_;
    pfScene *scene_;
};

#endif
