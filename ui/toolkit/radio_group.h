#pragma once
// A captioned frame holding a list of exclusive choices, one per row, with
// the rows spread evenly over the frame's height. The choice is an item
// index: -1 when nothing is selected. Items may carry a mnemonic mark
// ("&Idle"); items() and itemText() give them without it.

#include <QButtonGroup>
#include <QGroupBox>
#include <QList>
#include <QRadioButton>
#include <QStringList>

namespace nullvane {

class RadioGroup : public QGroupBox {
  Q_OBJECT
  Q_PROPERTY(int itemIndex READ itemIndex WRITE setItemIndex NOTIFY itemIndexChanged USER true)
  Q_PROPERTY(int count READ count)

 public:
  explicit RadioGroup(const QString& caption, QWidget* parent = nullptr);

  // `items` each with a mnemonic: the first letter or digit, word starts
  // first, that no earlier item and none of `taken` (the window's other
  // mnemonics) uses. An item with no such character stays unmarked.
  static QStringList withMnemonics(const QStringList& items, const QString& taken);

  void setItems(const QStringList& items);
  QStringList items() const;
  int count() const { return static_cast<int>(buttons_.size()); }
  // The text of the selected item, empty when nothing is selected.
  QString itemText() const;
  QRadioButton* itemButton(int index) const;

  int itemIndex() const;
  // Clamped: negative selects nothing, past the end selects the last item.
  void setItemIndex(int index);

 signals:
  void itemIndexChanged(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void layoutItems();

  QButtonGroup group_;
  QList<QRadioButton*> buttons_;
};

}  // namespace nullvane
