// The question before one message is deleted, in and out of the trash.
import { describe, expect, it } from 'vitest'
import { deleteQuestion, deletesPermanently } from '@/services/deleteQuestion'

describe('delete question', () => {
  it.each<[string, string[] | undefined, string, string]>([
    ['inbox', ['INBOX'], 'from Ada', 'The message from Ada will be moved to trash.'],
    ['sent', ['SENT'], 'to Bo', 'The message to Bo will be moved to trash.'],
    ['spam', undefined, 'from Ada', 'The message from Ada will be moved to trash.'],
    ['trash', ['TRASH'], 'from Ada', 'The message from Ada will be deleted permanently.'],
    ['trash', undefined, 'from Ada', 'The message from Ada will be deleted permanently.'],
    ['starred', ['Trash', 'STARRED'], 'from Ada', 'The message from Ada will be deleted permanently.'],
  ])('in %s with labels %j', (folder, labels, who, description) => {
    expect(deleteQuestion(who, deletesPermanently({ labels }, folder))).toEqual({
      title: 'Delete this message?',
      description,
      confirmLabel: 'Delete message',
      cancelLabel: 'Keep message',
      priority: 'danger',
    })
  })
})
