// The spoken floor plan of the app: each guide item and each answer is one
// paragraph, written to be heard as one point. A control the user is told to
// press is named as the screen names it, between “ and ”.

export interface GuideSection {
  id: string
  title: string
  items: string[]
}

export interface GuideQuestion {
  question: string
  answer: string
}

export const GUIDE_SECTIONS: readonly GuideSection[] = [
  {
    id: 'guide-structure',
    title: '1. Overall structure',
    items: [
      'Ostrafen behaves like three working zones: the navigation sidebar on the left when it is visible, the center region with the message list or the attachment list, and the reading region that takes over when one message is open.',
      'Skip links near the top of the page jump straight to landmarks such as the main content, the folders, the message list, the selected message or the composer, whenever those exist.',
      'After the skip links comes the mailbox header, the control strip of the workspace, with “Hide sidebar” or “Show sidebar”, the name of the current folder, “Refresh”, “Compose” and the search field.',
    ],
  },
  {
    id: 'guide-sidebar',
    title: '2. Sidebar map',
    items: [
      'The sidebar begins by naming the current mailbox, and that name labels the whole column.',
      'Then comes a vertical stack of buttons: “Compose”, “Inbox”, the optional folders “Starred”, “Sent”, “Draft”, “Unread”, “Spam”, “Archive” and “Trash” as your settings allow, Labels when they are shown, “All Files”, and “Settings”.',
      'Below the buttons is the Mailboxes section, with one button for each inbox and “All Inboxes” once two are connected. It changes the mailbox scope, rather than the folder.',
      'In Streamlined Mode the sidebar may be hidden at first, which shortens the path to the essential actions; “Show full mailbox controls” brings it back.',
    ],
  },
  {
    id: 'guide-center',
    title: '3. Center region: lists and selection',
    items: [
      'The center is the message list of the folder named in the header, within the current mailbox scope.',
      'Search narrows the list, refresh reloads it, pagination moves through more results, and selection with bulk actions changes several messages at once.',
      'All Files turns the center into a list of attachments, in the same place.',
      'Opening a message makes the message detail the main reading surface.',
    ],
  },
  {
    id: 'guide-message',
    title: '4. Message detail view',
    items: [
      'The message detail begins with the subject heading and the metadata: sender, recipients and date.',
      'Then comes the action area: the star, “Mark as read” or “Mark as unread”, “Reply”, “Reply to all” when there are several recipients, “Forward”, “Archive”, “Spam”, “Delete”, “Read this message aloud” when your system can speak, and “Back”, which returns to the list.',
      'Then comes the message body, with the attachments inside the same region, where they can be downloaded, summarized or transcribed.',
    ],
  },
  {
    id: 'guide-dialogs',
    title: '5. Dialogs and temporary layers',
    items: [
      'Compose, Settings, account setup, confirmation prompts and welcome prompts open as dialogs over the application.',
      'Focus is trapped inside an open dialog, so that tabbing stays within the task at hand.',
      'When a dialog closes, focus returns to the control that opened it whenever possible.',
    ],
  },
  {
    id: 'guide-features',
    title: '6. Features that change navigation behavior',
    items: [
      'Solvista hides the visual interface while keyboard and screen reader use keep working: it is the same application without its visual layer.',
      'All Inboxes changes the scope, not the location: the content comes from every connected mailbox.',
      'All Files also changes the scope, to attachments and the messages they belong to.',
      'Settings is the stable control room, with the tabs “Account”, “Accessibility”, “Appearance”, “Support” and this “Guide”. Coming back to the Guide is the way to rebuild your mental map.',
    ],
  },
]

export const GUIDE_QUESTIONS: readonly GuideQuestion[] = [
  {
    question: 'How do I get back to the inbox after opening a message?',
    answer: 'Press “Back” in the message actions. Focus returns to the message list, where you left it.',
  },
  {
    question: 'How do I know whether I am in the sidebar, the message list, or a message?',
    answer:
      'Listen to what is announced. Folder and mailbox buttons mean you are in the sidebar. Subjects and message rows mean the message list. A subject heading, the sender, the recipients or the message actions mean an open message.',
  },
  {
    question: 'Where do I open settings if I forget how the app is laid out?',
    answer: 'Press “Settings” in the sidebar. The “Guide” tab in Settings is there to rebuild your mental map.',
  },
  {
    question: 'What if I do not hear the sidebar at all?',
    answer:
      'Streamlined Mode may be on, or the sidebar may be collapsed. “Show sidebar”, or “Show full mailbox controls” in Streamlined Mode, in the mailbox header brings it back into the tab order.',
  },
  {
    question: 'What is the difference between All Inboxes and a single mailbox?',
    answer: 'A single mailbox shows one account. All Inboxes combines every connected account in one list.',
  },
  {
    question: 'Where do I find attachments?',
    answer: 'In the detail view of the open message, or in “All Files” from the sidebar.',
  },
  {
    question: 'How do I know that I am inside a dialog instead of the main app?',
    answer:
      'Focus stays inside the dialog, and tabbing moves through a smaller set of controls, such as the compose fields, the settings tabs or confirm buttons.',
  },
  {
    question: 'What does Solvista change for screen reader use?',
    answer:
      'It removes the visible interface but keeps the application working for the keyboard and the screen reader. The mailbox structure stays the same.',
  },
  {
    question: 'What should I do first if I feel disoriented?',
    answer:
      'Return to a stable landmark: the skip links, “Back” inside a message, or “Settings” and then the “Guide” tab.',
  },
]
