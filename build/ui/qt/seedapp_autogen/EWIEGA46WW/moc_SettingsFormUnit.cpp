/****************************************************************************
** Meta object code from reading C++ file 'SettingsFormUnit.h'
**
** Created by: The Qt Meta Object Compiler version 68 (Qt 6.4.2)
**
** WARNING! All changes made in this file will be lost!
*****************************************************************************/

#include <memory>
#include "../../../../../ui/qt/SettingsFormUnit.h"
#include <QtCore/qmetatype.h>
#if !defined(Q_MOC_OUTPUT_REVISION)
#error "The header file 'SettingsFormUnit.h' doesn't include <QObject>."
#elif Q_MOC_OUTPUT_REVISION != 68
#error "This file was generated using the moc from 6.4.2. It"
#error "cannot be used with the include files from this version of Qt."
#error "(The moc has changed too much.)"
#endif

#ifndef Q_CONSTINIT
#define Q_CONSTINIT
#endif

// Gives the settings dialog its Qt meta-object, with four slots that take no arguments and return
// nothing. The string and integer tables describe the slots to Qt, and staticMetaObject ties them
// to the dispatcher and to QDialog's own description. Calls by number pass through qt_metacall,
// base class first, and end in the switch of qt_static_metacall. The position of a slot in the
// integer table is its number in that switch, so the two must agree.
QT_BEGIN_MOC_NAMESPACE
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
namespace {
struct qt_meta_stringdata_TSettingsForm_t {
    // Six strings with an offset and a length each make 12 numbers.
    uint offsetsAndSizes[12];
    char stringdata0[14];
    char stringdata1[9];
    char stringdata2[1];
    char stringdata3[24];
    char stringdata4[20];
    char stringdata5[14];
};
// With 4-byte uint the number array takes 48 bytes, so "FormShow", 14 bytes into the text, is
// recorded at offset 62.
#define QT_MOC_LITERAL(ofs, len) \
    uint(sizeof(qt_meta_stringdata_TSettingsForm_t::offsetsAndSizes) + ofs), len 
Q_CONSTINIT static const qt_meta_stringdata_TSettingsForm_t qt_meta_stringdata_TSettingsForm = {
    {
        QT_MOC_LITERAL(0, 13),  // "TSettingsForm"
        QT_MOC_LITERAL(14, 8),  // "FormShow"
        QT_MOC_LITERAL(23, 0),  // ""
        QT_MOC_LITERAL(24, 23),  // "RefreshSpeedButtonClick"
        QT_MOC_LITERAL(48, 19),  // "DefaultsButtonClick"
        QT_MOC_LITERAL(68, 13)   // "OkButtonClick"
    },
    "TSettingsForm",
    "FormShow",
    "",
    "RefreshSpeedButtonClick",
    "DefaultsButtonClick",
    "OkButtonClick"
};
#undef QT_MOC_LITERAL
} // unnamed namespace

// Four rows of six numbers follow the 14 of the header, so the parameter types start at 14 + 4 * 6
// = 38. The first column is an index into the string table, where 2 is the empty string used as
// the tag.
Q_CONSTINIT static const uint qt_meta_data_TSettingsForm[] = {

 // content:
      10,       // revision
       0,       // classname
       0,    0, // classinfo
       4,   14, // methods
       0,    0, // properties
       0,    0, // enums/sets
       0,    0, // constructors
       0,       // flags
       0,       // signalCount

 // slots: name, argc, parameters, tag, flags, initial metatype offsets
       1,    0,   38,    2, 0x0a,    1 /* Public */,
       3,    0,   39,    2, 0x0a,    2 /* Public */,
       4,    0,   40,    2, 0x0a,    3 /* Public */,
       5,    0,   41,    2, 0x0a,    4 /* Public */,

 // slots: parameters
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,

       0        // eod
};

// The order of the type list matters: the class comes first, then the return types of the slots,
// which the rows address as entries 1 to 4.
Q_CONSTINIT const QMetaObject TSettingsForm::staticMetaObject = { {
    QMetaObject::SuperData::link<QDialog::staticMetaObject>(),
    qt_meta_stringdata_TSettingsForm.offsetsAndSizes,
    qt_meta_data_TSettingsForm,
    qt_static_metacall,
    nullptr,
    qt_incomplete_metaTypeArray<qt_meta_stringdata_TSettingsForm_t,
        // Q_OBJECT / Q_GADGET
        QtPrivate::TypeAndForceComplete<TSettingsForm, std::true_type>,
        // method 'FormShow'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'RefreshSpeedButtonClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'DefaultsButtonClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'OkButtonClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>
    >,
    nullptr
} };

void TSettingsForm::qt_static_metacall(QObject *_o, QMetaObject::Call _c, int _id, void **_a)
{
    if (_c == QMetaObject::InvokeMetaMethod) {
        // The cast is unchecked, so the object passed in must really be a TSettingsForm.
        auto *_t = static_cast<TSettingsForm *>(_o);
        (void)_t;
        // Ids here count from this class's first slot, and one outside 0 to 3 is ignored.
        switch (_id) {
        case 0: _t->FormShow(); break;
        case 1: _t->RefreshSpeedButtonClick(); break;
        case 2: _t->DefaultsButtonClick(); break;
        case 3: _t->OkButtonClick(); break;
        default: ;
        }
    }
    (void)_a;
}

const QMetaObject *TSettingsForm::metaObject() const
{
    return QObject::d_ptr->metaObject ? QObject::d_ptr->dynamicMetaObject() : &staticMetaObject;
}

void *TSettingsForm::qt_metacast(const char *_clname)
{
    if (!_clname) return nullptr;
    // The name is compared by content, so equal text at any address matches; a name unknown here
    // is passed on to QDialog.
    if (!strcmp(_clname, qt_meta_stringdata_TSettingsForm.stringdata0))
        return static_cast<void*>(this);
    return QDialog::qt_metacast(_clname);
}

int TSettingsForm::qt_metacall(QMetaObject::Call _c, int _id, void **_a)
{
    // QDialog must see the id before it is compared with 4, since inherited methods have the lower
    // numbers. What comes back is relative to this class, or negative when the call is finished.
    _id = QDialog::qt_metacall(_c, _id, _a);
    if (_id < 0)
        return _id;
    if (_c == QMetaObject::InvokeMetaMethod) {
        if (_id < 4)
            qt_static_metacall(this, _c, _id, _a);
        // Done even when the slot has run: id 1 returns as -3, which stops a derived class from
        // treating it as its own.
        _id -= 4;
    } else if (_c == QMetaObject::RegisterMethodArgumentMetaType) {
        // The slots have no argument types, so an empty QMetaType is written to the result place.
        if (_id < 4)
            *reinterpret_cast<QMetaType *>(_a[0]) = QMetaType();
        _id -= 4;
    }
    return _id;
}
QT_WARNING_POP
QT_END_MOC_NAMESPACE
