/****************************************************************************
** Meta object code from reading C++ file 'MainFormUnit.h'
**
** Created by: The Qt Meta Object Compiler version 68 (Qt 6.4.2)
**
** WARNING! All changes made in this file will be lost!
*****************************************************************************/

#include <memory>
#include "../../../../../ui/qt/MainFormUnit.h"
#include <QtCore/qmetatype.h>
#if !defined(Q_MOC_OUTPUT_REVISION)
#error "The header file 'MainFormUnit.h' doesn't include <QObject>."
#elif Q_MOC_OUTPUT_REVISION != 68
#error "This file was generated using the moc from 6.4.2. It"
#error "cannot be used with the include files from this version of Qt."
#error "(The moc has changed too much.)"
#endif

#ifndef Q_CONSTINIT
#define Q_CONSTINIT
#endif

// Gives the main window its Qt meta-object: a string table, an integer table describing seven
// slots, and the functions through which Qt reaches those slots by number or name. A call by
// number enters at qt_metacall, which lets QMainWindow take its share of the ids and hands the
// remainder to qt_static_metacall. The integer table and the switch depend on one slot order, and
// the table refers to names by their position in the string table. That order comes from the class
// declaration in the header, so the slot list is changed there.
QT_BEGIN_MOC_NAMESPACE
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
namespace {
struct qt_meta_stringdata_TMainForm_t {
    // Two numbers, offset and length, for each of the nine strings below, hence 18.
    uint offsetsAndSizes[18];
    char stringdata0[10];
    // The array sizes count the terminating zero: "FWUpdateButtonClick" has 19 characters and
    // takes 20 bytes.
    char stringdata1[20];
    char stringdata2[1];
    char stringdata3[18];
    char stringdata4[18];
    char stringdata5[14];
    char stringdata6[19];
    char stringdata7[15];
    char stringdata8[18];
};
// Offsets run from the start of the whole struct, so the size of the number array is added: with
// 4-byte uint it is 72, and the name at 10 gets offset 82.
#define QT_MOC_LITERAL(ofs, len) \
    uint(sizeof(qt_meta_stringdata_TMainForm_t::offsetsAndSizes) + ofs), len 
Q_CONSTINIT static const qt_meta_stringdata_TMainForm_t qt_meta_stringdata_TMainForm = {
    {
        QT_MOC_LITERAL(0, 9),  // "TMainForm"
        QT_MOC_LITERAL(10, 19),  // "FWUpdateButtonClick"
        QT_MOC_LITERAL(30, 0),  // ""
        QT_MOC_LITERAL(31, 17),  // "CancelButtonClick"
        QT_MOC_LITERAL(49, 17),  // "MenuSettingsClick"
        QT_MOC_LITERAL(67, 13),  // "MenuExitClick"
        QT_MOC_LITERAL(81, 18),  // "MenuItemClearClick"
        QT_MOC_LITERAL(100, 14),  // "MenuAboutClick"
        QT_MOC_LITERAL(115, 17)   // "MenuOpenHelpClick"
    },
    "TMainForm",
    "FWUpdateButtonClick",
    "",
    "CancelButtonClick",
    "MenuSettingsClick",
    "MenuExitClick",
    "MenuItemClearClick",
    "MenuAboutClick",
    "MenuOpenHelpClick"
};
#undef QT_MOC_LITERAL
} // unnamed namespace

// The 14 numbers of the header come first, so the slot rows start at index 14. A row takes six
// numbers, which puts the parameter types at 14 + 7 * 6 = 56, the value in the first row. Slot
// names go from string 1 to string 3 because string 2 is the empty tag that the rows share.
Q_CONSTINIT static const uint qt_meta_data_TMainForm[] = {

 // content:
      10,       // revision
       0,       // classname
       0,    0, // classinfo
       7,   14, // methods
       0,    0, // properties
       0,    0, // enums/sets
       0,    0, // constructors
       0,       // flags
       0,       // signalCount

 // slots: name, argc, parameters, tag, flags, initial metatype offsets
       1,    0,   56,    2, 0x0a,    1 /* Public */,
       3,    0,   57,    2, 0x0a,    2 /* Public */,
       4,    0,   58,    2, 0x0a,    3 /* Public */,
       5,    0,   59,    2, 0x0a,    4 /* Public */,
       6,    0,   60,    2, 0x0a,    5 /* Public */,
       7,    0,   61,    2, 0x0a,    6 /* Public */,
       8,    0,   62,    2, 0x0a,    7 /* Public */,

 // slots: parameters
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,
    QMetaType::Void,

       0        // eod
};

// The link to QMainWindow lets a lookup that fails here go on in the base class. In the type list
// entry 0 is the class itself, so the return type of the first slot is entry 1, as its row says.
Q_CONSTINIT const QMetaObject TMainForm::staticMetaObject = { {
    QMetaObject::SuperData::link<QMainWindow::staticMetaObject>(),
    qt_meta_stringdata_TMainForm.offsetsAndSizes,
    qt_meta_data_TMainForm,
    qt_static_metacall,
    nullptr,
    qt_incomplete_metaTypeArray<qt_meta_stringdata_TMainForm_t,
        // Q_OBJECT / Q_GADGET
        QtPrivate::TypeAndForceComplete<TMainForm, std::true_type>,
        // method 'FWUpdateButtonClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'CancelButtonClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'MenuSettingsClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'MenuExitClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'MenuItemClearClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'MenuAboutClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>,
        // method 'MenuOpenHelpClick'
        QtPrivate::TypeAndForceComplete<void, std::false_type>
    >,
    nullptr
} };

void TMainForm::qt_static_metacall(QObject *_o, QMetaObject::Call _c, int _id, void **_a)
{
    if (_c == QMetaObject::InvokeMetaMethod) {
        auto *_t = static_cast<TMainForm *>(_o);
        (void)_t;
        // The id is relative to this class, with the base class's methods already subtracted; a
        // number outside 0 to 6 does nothing.
        switch (_id) {
        case 0: _t->FWUpdateButtonClick(); break;
        case 1: _t->CancelButtonClick(); break;
        case 2: _t->MenuSettingsClick(); break;
        case 3: _t->MenuExitClick(); break;
        case 4: _t->MenuItemClearClick(); break;
        case 5: _t->MenuAboutClick(); break;
        case 6: _t->MenuOpenHelpClick(); break;
        default: ;
        }
    }
    (void)_a;
}

const QMetaObject *TMainForm::metaObject() const
{
    // A meta-object installed on this instance at run time takes precedence over the static one.
    return QObject::d_ptr->metaObject ? QObject::d_ptr->dynamicMetaObject() : &staticMetaObject;
}

void *TMainForm::qt_metacast(const char *_clname)
{
    if (!_clname) return nullptr;
    if (!strcmp(_clname, qt_meta_stringdata_TMainForm.stringdata0))
        return static_cast<void*>(this);
    // The cast is made to the interface first because that base may lie at another address than
    // the object; a caller holding a void pointer could not correct it.
    if (!strcmp(_clname, "IUpgradeView"))
        return static_cast< IUpgradeView*>(this);
    return QMainWindow::qt_metacast(_clname);
}

int TMainForm::qt_metacall(QMetaObject::Call _c, int _id, void **_a)
{
    // The base class goes first and subtracts its own methods from the id. A negative result means
    // it has dealt with the call.
    _id = QMainWindow::qt_metacall(_c, _id, _a);
    if (_id < 0)
        return _id;
    if (_c == QMetaObject::InvokeMetaMethod) {
        if (_id < 7)
            qt_static_metacall(this, _c, _id, _a);
        // Subtracting also tells the caller the outcome: id 3 becomes -4, handled here, while id 9
        // becomes 2 and is left for a derived class.
        _id -= 7;
    } else if (_c == QMetaObject::RegisterMethodArgumentMetaType) {
        // No slot here has parameters, so the answer is an empty QMetaType, meaning there is
        // nothing to register.
        if (_id < 7)
            *reinterpret_cast<QMetaType *>(_a[0]) = QMetaType();
        _id -= 7;
    }
    return _id;
}
QT_WARNING_POP
QT_END_MOC_NAMESPACE
