/*
 * pfText.h: a node that holds strings.
 */
#ifndef PFTEXT_H
#define PFTEXT_H

#include "pfNode.h"
#include "pfString.h"

#include <vector>

class pfText : public pfNode {
public:
    pfText();
    static void init();
    static pfType *getClassType() { return classType_; }

    /* Appends string (not owned); 0 for a null string, else 1. */
    int addString(pfString *string);
    int getNumStrings() const { return (int)strings_.size(); }
    /* String i, null out of range. */
    pfString *getString(int i) const;

private:
    static pfType *classType_;
    std::vector<pfString *> strings_;
};

#endif
