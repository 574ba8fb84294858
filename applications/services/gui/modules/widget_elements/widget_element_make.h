/**
 * Building widget elements: an element and its model record in one place,
 * with the model's own release before both are freed.
 */
#pragma once

#include "applications/services/gui/modules/widget_elements/widget_element.h"
#include "rova/core/memmgr.h"

namespace widget_element {

// Model must offer `void release()`; the record is zeroed at allocation.
template <typename Model>
WidgetElement* make(void (*draw)(Canvas*, WidgetElement*), bool (*input)(InputEvent*, WidgetElement*), Model** model) {
    WidgetElement* e = static_cast<WidgetElement*>(rova_calloc(1, sizeof(WidgetElement)));
    *model = static_cast<Model*>(rova_calloc(1, sizeof(Model)));
    e->model = *model;
    e->draw = draw;
    e->input = input;
    e->free = [](WidgetElement* element) {
        Model* m = static_cast<Model*>(element->model);
        m->release();
        rova_free(m);
        rova_free(element);
    };
    return e;
}

template <typename Model>
Model* model_of(WidgetElement* e) {
    return static_cast<Model*>(e->model);
}

} // namespace widget_element
